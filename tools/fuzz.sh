#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# in build-fuzz/) and runs each for SECONDS seconds (default 60) from its seed
# corpus in fuzz/corpus/<target>; fails when a target finds a crash or a broken
# check. New inputs go to build-fuzz/corpus/<target>, the seeds stay as they are.
#   tools/fuzz.sh [SECONDS] [TARGET...]
# FUZZ_JOBS=N runs N processes per target (default 1); FUZZ_BUILD=DIR picks the build dir.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_command_line fuzz_decrypt fuzz_masked_line fuzz_crypto_oracle)
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-1}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DQUILLANE_FUZZ=ON -DQUILLANE_TESTS=OFF -DQUILLANE_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work" "$build/findings/$t"
  log="$build/findings/$t/fuzz.log"
  echo "== $t: ${seconds}s, $jobs job(s)"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$build/findings/$t/")
  [[ $t == fuzz_decrypt ]] && args+=(-max_len=8192)
  if ((jobs > 1)); then
    args+=(-fork="$jobs" -ignore_crashes=0)
  fi
  if "$build/fuzz/$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|#[0-9]+.*DONE)' "$log" \
      | sed 's/^/   /' || true
  else
    echo "!! $t failed; log: $log" >&2
    grep -E 'ERROR|check failed|SUMMARY|artifact' "$log" | head -20 >&2 || true
    status=1
  fi
done
exit "$status"
