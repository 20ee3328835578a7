#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# in build-fuzz/) and runs each for SECONDS seconds (default 60) from its seed
# corpus in fuzz/corpus/<target>; fails when a target finds a crash or a broken
# check. New inputs go to build-fuzz/corpus/<target>, the seeds stay as they are.
# With --record, a run without a finding writes its figures (executions and
# rate per target) into the section "Latest fuzzing run" of docs/reliability.md.
#   tools/fuzz.sh [--record] [SECONDS] [TARGET...]
# FUZZ_JOBS=N runs N processes per target (default 1); FUZZ_BUILD=DIR picks the build dir.
set -euo pipefail
cd "$(dirname "$0")/.."
record=0
if [[ ${1:-} == --record ]]; then
  record=1
  shift
fi
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_command_line fuzz_decrypt fuzz_masked_line fuzz_crypto_oracle)
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-1}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DQUILLANE_FUZZ=ON -DQUILLANE_REQUIRE_TEST_TOOLS=ON -DQUILLANE_TESTS=OFF -DQUILLANE_BENCH=OFF \
      >/dev/null
cmake --build "$build" --target "${targets[@]}" quillane_constants_txt
# The longest input of the decryption target, as the build has it (block_source.h).
max_len=$(sed -n 's/^block_source_fuzz_max_len=//p' "$build/constants.txt")
[[ -n $max_len ]] || { echo "fuzz: no block_source_fuzz_max_len in $build/constants.txt" >&2; exit 1; }

status=0
figures=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work" "$build/findings/$t"
  log="$build/findings/$t/fuzz.log"
  echo "== $t: ${seconds}s, $jobs job(s)"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$build/findings/$t/")
  # Short inputs run fast; the target's long form (two 0xFF bytes first) puts a chunk of
  # the block source in front of them, so the reads still cross a chunk boundary.
  [[ $t == fuzz_decrypt ]] && args+=(-max_len="$max_len")
  if ((jobs > 1)); then
    args+=(-fork="$jobs" -ignore_crashes=0)
  fi
  if "$build/fuzz/$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|#[0-9]+.*DONE)' "$log" \
      | sed 's/^/   /' || true
    runs=$(awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "$log")
    rate=$(awk '/^stat::average_exec_per_sec:/ { r += $2 } END { print r + 0 }' "$log")
    figures+=("| \`$t\` | $runs | $rate |")
  else
    echo "!! $t failed; log: $log" >&2
    grep -E 'ERROR|check failed|SUMMARY|artifact' "$log" | head -20 >&2 || true
    status=1
  fi
done
if ((record && status == 0)); then
  {
    echo "$(date -u '+%Y-%m-%d'), $(lscpu | awk -F': *' '/^Model name/ { print $2; exit }'),"
    echo "$(clang++ --version | head -1), ${seconds} s per target, $jobs process(es) each, no finding."
    echo ""
    echo "| target | executions | per second |"
    echo "|---|---|---|"
    printf '%s\n' "${figures[@]}"
  } | tools/update-doc.sh docs/reliability.md tools/fuzz.sh
  echo "figures written to docs/reliability.md"
fi
exit "$status"
