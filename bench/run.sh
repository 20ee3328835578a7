#!/bin/bash
# End-to-end speed and memory of quillane against OpenSSL, on one machine, with the
# same files in the page cache and the commands alternated (A B A B ...), so that a
# slow moment of the machine hits both tools alike.
#
# Needs (Debian packages; this script installs nothing):
#   cmake ninja-build g++      to build the Release binary (and libbenchmark-dev,
#                              libssl-dev for the optional in-process cipher benchmark)
#   openssl                    the reference tool (Blowfish from its legacy provider)
#   hyperfine                  millisecond timing of the start-up runs
#   time                       /usr/bin/time -v, for the peak resident memory
#   strace                     system call counts of the screen output
#   gnuplot-nox                the throughput plot
#   coreutils, awk, cmp        (as on every Debian system; taskset from util-linux)
# (tools/deps.sh bench installs them.)
#
# Usage: bench/run.sh [--rounds N] [--quick] [--baseline BINARY]
#   --rounds N   rounds of each alternation on the 1 GiB file (default 5)
#   --quick      smaller files (64 MiB instead of 1 GiB) and 2 rounds, to try changes
#   --baseline BINARY   an earlier build, timed with -d on one CPU beside this one:
#                the one-CPU row then compares the two (a build with no threads
#                shows what one CPU costs the threaded one)
# Environment: QUILLANE_BENCH_BUILD (build dir, default build-bench),
#              QUILLANE_BENCH_DATA (scratch dir for the test files, default
#              <build dir>/data; it needs about 6 GiB).
#
# Decryption spreads over the CPUs the process may use, so -d runs three ways:
# on every CPU this script may use, on two and on one (taskset), each time against
# openssl enc -d on the same CPUs; the cipher benchmark runs on one CPU.
#
# Writes bench/results/results.md (the tables, first the targets and whether each
# holds), bench/results/throughput.dat and bench/results/throughput.png. Whole
# run: about 9 minutes on a 15-core EPYC.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=5
quick=0
baseline=""
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --quick) quick=1; rounds=2; shift ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--quick] [--baseline BINARY]" >&2; exit 2 ;;
  esac
done

# ---- what must be there
missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$1 (package $2)"); }
need cmake cmake
need ninja ninja-build
need g++ g++
need openssl openssl
need hyperfine hyperfine
need strace strace
need gnuplot gnuplot-nox
need awk mawk
need taskset util-linux
[ -x /usr/bin/time ] || missing+=("/usr/bin/time (package time)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench/run.sh: missing tools:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "install them with: tools/deps.sh bench (or apt-get install cmake ninja-build g++ openssl hyperfine strace gnuplot-nox time util-linux)" >&2
  exit 1
fi
if ! openssl enc -bf-cbc -provider legacy -provider default -K 00000000000000000000000000000000 \
    -iv 0000000000000000 -nopad -in /dev/null -out /dev/null 2>/dev/null; then
  echo "bench/run.sh: openssl has no Blowfish (the legacy provider is missing)" >&2
  exit 1
fi

build=${QUILLANE_BENCH_BUILD:-$repo/build-bench}
data=${QUILLANE_BENCH_DATA:-$build/data}
results=$repo/bench/results
mkdir -p "$results" "$data"

# ---- build Release in its own directory
if [ ! -f "$build/build.ninja" ]; then
  mkdir -p "$build"
  # The cipher benchmark needs libbenchmark-dev and libssl-dev; without them the
  # tool is still built and that section is skipped.
  if ! cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLANE_TESTS=OFF \
      -DQUILLANE_BENCH=ON >"$build/configure.log" 2>&1; then
    echo "note: configuring with the cipher benchmark failed (see $build/configure.log); building without it"
    rm -rf "${build:?}/CMakeCache.txt" "${build:?}/CMakeFiles"
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLANE_TESTS=OFF \
      -DQUILLANE_BENCH=OFF >"$build/configure.log" 2>&1
  fi
fi
cmake --build "$build" >/dev/null
q=$build/quillane
crypto_bench=$build/bench/crypto/quillane_bench_crypto

# The CPUs this script may run on; two and one of them (the last ones) for the
# runs on fewer CPUs.
cpu_list=()
IFS=, read -r -a cpu_ranges <<<"$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)"
for range in "${cpu_ranges[@]}"; do
  for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpu_list+=("$c"); done
done
cpus=${#cpu_list[@]}
if [ "$cpus" -lt 2 ]; then
  echo "bench/run.sh: needs at least 2 usable CPUs (has $cpus)" >&2
  exit 1
fi
two_cpus="${cpu_list[cpus - 2]},${cpu_list[cpus - 1]}"
one_cpu="${cpu_list[cpus - 1]}"
on_two=(taskset -c "$two_cpus")
on_one=(taskset -c "$one_cpu")

key=0123456789abcdef                                  # 16 characters: the key as given
hexkey=$(printf %s "$key" | od -An -tx1 | tr -d ' \n') # the same 16 bytes for openssl
ossl_opts=(-bf-cbc -provider legacy -provider default -K "$hexkey" -nopad)

kib=1024
mib=$((1024 * kib))
gib=$((1024 * mib))
big_size=$gib
big_label="1 GiB"
sweep=(1024 $((64 * kib)) "$mib" $((16 * mib)) $((256 * mib)) "$gib")
if [ $quick = 1 ]; then
  big_size=$((64 * mib))
  big_label="64 MiB"
  sweep=(1024 $((64 * kib)) "$mib" $((16 * mib)) $((64 * mib)))
fi

# ---- test files: pseudo-random bytes from a fixed AES-CTR stream (fast, repeatable)
make_file() {  # size name
  if [ ! -f "$2" ] || [ "$(stat -c %s "$2")" != "$1" ]; then
    # The generator is cut off by head: its broken pipe is expected.
    { openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
        -in /dev/zero 2>/dev/null || true; } | head -c "$1" >"$2"
  fi
}

# ---- timing: wall time in seconds and peak RSS in KiB of one run, appended to
# $data/<label>.t and $data/<label>.rss. Every timed run starts on a settled
# machine: the outputs of earlier runs (*.q2 *.o2 *.d *.od) are removed and the
# rest of the dirty pages written back, so that no run shares the disk with the
# write-back of the one before (that cost both tools 10 to 20 %, unevenly).
timed() {  # label command...
  local label=$1; shift
  local t0 t1
  rm -f "$data"/*.q2 "$data"/*.o2 "$data"/*.d "$data"/*.od
  sync
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$data/time.out" "$@" </dev/null >/dev/null 2>&1 || {
    echo "bench/run.sh: failed: $*" >&2; cat "$data/time.out" >&2; exit 1; }
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$data/$label.t"
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$data/time.out" >>"$data/$label.rss"
}
median() {  # file -> median of its numbers
  sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
maxof() { sort -g "$1" | tail -1; }
reset_label() { rm -f "$data/$1.t" "$data/$1.rss"; }
warm() { cat "$@" >/dev/null; }  # into the page cache
# The vector quillane wrote at the start of its file, as hex: openssl gets the same
# key bytes and vector, so both do the same work. (The files still differ: quillane
# takes each 4-byte half least significant byte first; README tells how to convert.)
iv_of() { head -c 8 "$1" | od -An -tx1 | tr -d ' \n'; }
# The run times (seconds) of a hyperfine JSON export, one a line.
json_times() { awk '/"times"/ { f = 1; next } f && /\]/ { f = 0 } f { gsub(/[ ,]/, ""); print }' "$1"; }
# Before each start-up run, an untimed pause of 0 to 9 ms. quillane's clock steps
# every 10 ms and every run waits for one step; started back to back, the runs
# would lock onto the steps and always wait the longest, which no user sees.
random_phase="bash -c 'sleep 0.00\$((RANDOM % 10))'"
# Alternated hyperfine rounds: times of each command go to $data/<label>.t.
alternate_small() {  # runs label1 cmd1 label2 cmd2 ...
  local runs=$1; shift
  local args=("$@") i r
  for ((i = 0; i < ${#args[@]}; i += 2)); do rm -f "$data/${args[i]}.t"; done
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < ${#args[@]}; i += 2)); do
      hyperfine -N -w 1 -r "$runs" --prepare "$random_phase" --export-json "$data/h.json" \
        "${args[i + 1]}" >/dev/null 2>&1 </dev/null
      json_times "$data/h.json" >>"$data/${args[i]}.t"
    done
  done
}

report=$results/results.md
: >"$report"
say() { echo "$@" | tee -a "$report"; }

model=$(lscpu | awk -F': *' '/^Model name/ { print $2; exit }')
cores=$cpus
say "# quillane against OpenSSL"
say ""
say "$(date -u '+%Y-%m-%d %H:%M UTC'), $model, $cores usable CPUs (two: $two_cpus, one: $one_cpu), $(uname -sr), $(openssl version | cut -d' ' -f1-2)."
say "Release build ($("${CXX:-g++}" --version | head -1)); files in $(df --output=fstype "$data" | tail -1 | tr -d ' ') page cache; medians of $rounds alternated rounds."
say "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine slows both tools alike, not evenly per run)."
say ""

# ---- 1. the big file: -e, openssl enc, -eo; then -d, openssl enc -d
big=$data/big
make_file "$big_size" "$big"
rm -f "$big.q" "$big.o" "$big.d" "$big.od"
"$q" -e "$big" "$big.q" -k"$key" </dev/null 2>/dev/null
iv=$(iv_of "$big.q")
openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$big" -out "$big.o"
cp "$big" "$big.eo"
warm "$big" "$big.q" "$big.o" "$big.eo"

for l in qe oe qeo qd od; do reset_label $l; done
echo "encrypting $big_label: quillane -e, openssl enc, quillane -eo, $rounds rounds ..." >&2
for ((r = 0; r < rounds; r++)); do
  timed qe "$q" -e "$big" "$big.q2" -k"$key"
  timed oe openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$big" -out "$big.o2"
  # In place: each round encrypts the file again (it grows by 8 or 16 bytes).
  timed qeo "$q" -eo "$big.eo" -k"$key"
done
for l in qd2 od2 qd1 od1 bd1; do reset_label $l; done
echo "decrypting $big_label: quillane -d, openssl enc -d on $cpus, 2 and 1 CPUs, $rounds rounds ..." >&2
for ((r = 0; r < rounds; r++)); do
  timed qd "$q" -d "$big.q" "$big.d" -k"$key"
  if [ "$r" = 0 ] && ! cmp -s "$big" "$big.d"; then
    echo "bench/run.sh: quillane -d did not give the plaintext back" >&2; exit 1
  fi
  timed od openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$big.o" -out "$big.od"
  timed qd2 "${on_two[@]}" "$q" -d "$big.q" "$big.d" -k"$key"
  if [ "$r" = 0 ] && ! cmp -s "$big" "$big.d"; then
    echo "bench/run.sh: quillane -d on two CPUs did not give the plaintext back" >&2; exit 1
  fi
  timed od2 "${on_two[@]}" openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$big.o" -out "$big.od"
  timed qd1 "${on_one[@]}" "$q" -d "$big.q" "$big.d" -k"$key"
  timed od1 "${on_one[@]}" openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$big.o" -out "$big.od"
  if [ -n "$baseline" ]; then
    timed bd1 "${on_one[@]}" "$baseline" -d "$big.q" "$big.d" -k"$key"
  fi
done
rm -f "$data"/*.q2 "$data"/*.o2 "$data"/*.d "$data"/*.od

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbs() { awk -v s="$1" -v t="$2" 'BEGIN { v = s / t / 1e6; printf (v < 10 ? "%.2g" : "%.0f"), v }'; }
qe=$(median "$data/qe.t"); oe=$(median "$data/oe.t"); qeo=$(median "$data/qeo.t")
qd=$(median "$data/qd.t"); od=$(median "$data/od.t")
qd2=$(median "$data/qd2.t"); od2=$(median "$data/od2.t")
qd1=$(median "$data/qd1.t"); od1=$(median "$data/od1.t")
bd1=""
[ -n "$baseline" ] && bd1=$(median "$data/bd1.t")

# ---- 2. start-up and the entropy wait: 1 KiB
small=$data/small
make_file 1024 "$small"
rm -f "$small.q"; "$q" -e "$small" "$small.q" -k"$key" </dev/null 2>/dev/null
siv=$(iv_of "$small.q")
openssl enc "${ossl_opts[@]}" -iv "$siv" -in "$small" -out "$small.o"
echo "start-up: 1 KiB, $rounds alternated rounds ..." >&2
alternate_small 20 \
  sqd "$q -d $small.q $small.d -k$key" \
  sod "openssl enc -d ${ossl_opts[*]} -iv $siv -in $small.o -out $small.od"
alternate_small 4 \
  sqe "$q -e $small $small.q2 -k$key" \
  soe "openssl enc ${ossl_opts[*]} -iv $siv -in $small -out $small.o2"
sqd=$(median "$data/sqd.t"); sod=$(median "$data/sod.t")
sqe=$(median "$data/sqe.t"); soe=$(median "$data/soe.t")

# ---- 3. memory: peak RSS for 1 MiB and the big file (every run of section 1)
mid=$data/mid
make_file "$mib" "$mid"
for l in mqe moe mqd mod mqeo; do reset_label $l; done
cp "$mid" "$mid.eo"
rm -f "$mid.q"; "$q" -e "$mid" "$mid.q" -k"$key" </dev/null 2>/dev/null
openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$mid" -out "$mid.o"
for ((r = 0; r < 3; r++)); do
  timed mqe "$q" -e "$mid" "$mid.q2" -k"$key"
  timed moe openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$mid" -out "$mid.o2"
  timed mqd "$q" -d "$mid.q" "$mid.d" -k"$key"
  timed mod openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$mid.o" -out "$mid.od"
  timed mqeo "$q" -eo "$mid.eo" -k"$key"
done

# ---- 4. -ds into a pipe: system calls against bytes
text=$data/text
if [ ! -f "$text" ]; then
  # 10 MiB of lines of 20 to 99 printable characters.
  awk 'BEGIN { srand(7); n = 0; while (n < 10485760) { l = 20 + int(rand() * 80); s = "";
       for (i = 0; i < l; i++) s = s sprintf("%c", 32 + int(rand() * 95)); print s; n += l + 1 } }' \
    >"$text"
fi
rm -f "$text.q"; "$q" -e "$text" "$text.q" -k"$key" </dev/null 2>/dev/null
lines=$(wc -l <"$text")
echo "screen output: strace of -ds on 10 MiB ..." >&2
strace -c -o "$data/ds.strace" "$q" -ds "$text.q" -k"$key" </dev/null 2>&1 | cat >/dev/null
ds_writes=$(awk '$NF == "write" { print $4 }' "$data/ds.strace")
ds_reads=$(awk '$NF == "read" { print $4 }' "$data/ds.strace")
ds_total=$(awk '$NF == "total" { print $4 }' "$data/ds.strace")
reset_label ds
for ((r = 0; r < 3; r++)); do
  t0=$EPOCHREALTIME; "$q" -ds "$text.q" -k"$key" </dev/null 2>&1 | cat >/dev/null; t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$data/ds.t"
done
ds=$(median "$data/ds.t")

# ---- 5. throughput against file size
echo "throughput sweep: ${#sweep[@]} sizes ..." >&2
dat=$results/throughput.dat
echo "# bytes  quillane-e  openssl-enc  quillane-d  openssl-enc-d   (MB/s, median wall time)" >"$dat"
for size in "${sweep[@]}"; do
  if [ "$size" = "$big_size" ]; then
    t_qe=$qe; t_oe=$oe; t_qd=$qd; t_od=$od
  elif [ "$size" = 1024 ]; then
    t_qe=$sqe; t_oe=$soe; t_qd=$sqd; t_od=$sod
  else
    f=$data/s$size
    make_file "$size" "$f"
    rm -f "$f.q"; "$q" -e "$f" "$f.q" -k"$key" </dev/null 2>/dev/null
    openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$f" -out "$f.o"
    warm "$f" "$f.q" "$f.o"
    n=3; [ "$size" -le $((16 * mib)) ] && n=5
    for l in wqe woe wqd wod; do reset_label $l; done
    for ((r = 0; r < n; r++)); do
      timed wqe "$q" -e "$f" "$f.q2" -k"$key"
      timed woe openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$f" -out "$f.o2"
      timed wqd "$q" -d "$f.q" "$f.d" -k"$key"
      timed wod openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$f.o" -out "$f.od"
    done
    t_qe=$(median "$data/wqe.t"); t_oe=$(median "$data/woe.t")
    t_qd=$(median "$data/wqd.t"); t_od=$(median "$data/wod.t")
    rm -f "$data"/*.q2 "$data"/*.o2 "$data"/*.d "$data"/*.od
  fi
  echo "$size $(mbs "$size" "$t_qe") $(mbs "$size" "$t_oe") $(mbs "$size" "$t_qd") $(mbs "$size" "$t_od")" >>"$dat"
done
gnuplot -e "datafile='$dat'; outfile='$results/throughput.png'" "$repo/bench/throughput.gp"

# ---- 6. the in-process cipher figures
cipher_lines=""
if [ -x "$crypto_bench" ]; then
  echo "cipher benchmark ..." >&2
  # Its own summary lines end in ", ratio N.NNx"; colour codes are taken out.
  cipher_lines=$("${on_one[@]}" "$crypto_bench" --benchmark_color=false 2>/dev/null |
    sed 's/\x1b\[[0-9;]*m//g' | grep ', ratio ' || true)
fi
cipher_ratio=$(awk '/^cbc_decrypt_64MiB: .*ratio/ { sub(/.*ratio /, ""); sub(/x.*/, ""); print }' \
  <<<"$cipher_lines")

# ---- the report
rss_mib() { awk -v k="$(maxof "$1")" 'BEGIN { printf "%.1f", k / 1024 }'; }
# yes when the figure is at most (le) or at least (ge) the target
holds() { awk -v v="$1" -v t="$3" -v how="$2" \
  'BEGIN { if (v == "") print "n/a"; else print ((how == "le" ? v <= t : v >= t) ? "yes" : "NO") }'; }
target_row() {  # what figure how target unit
  say "| $1 | $2$5 | $([ "$3" = le ] && echo "<=" || echo ">=") $4$5 | $(holds "$2" "$3" "$4") |"
}
rqd=$(ratio "$qd" "$od"); rqd2=$(ratio "$qd2" "$od2"); rqd1=$(ratio "$qd1" "$od1")
rqe=$(ratio "$qe" "$oe"); rsqd=$(ratio "$sqd" "$sod")
say "| target ($big_label unless stated) | measured | target | holds |"
say "|---|---|---|---|"
target_row "-d against openssl enc -d, $cpus CPUs" "$rqd" le 0.12 " x"
target_row "-d against openssl enc -d, 2 CPUs" "$rqd2" le 0.2 " x"
# One CPU starts no thread: the pass is the one-thread pass. Against the ratio of
# the one-thread pass before the threads came in, 0.31, and against a baseline
# build on the same CPU when one is given.
target_row "-d against openssl enc -d, 1 CPU (one thread)" "$rqd1" le 0.31 " x"
if [ -n "$baseline" ]; then
  target_row "-d on 1 CPU against the baseline build on 1 CPU" "$(ratio "$qd1" "$bd1")" le 1.00 " x"
fi
target_row "-e against openssl enc" "$rqe" le 0.79 " x"
target_row "-d of 1 KiB against openssl enc -d" "$rsqd" le 0.35 " x"
target_row "peak memory, -d on 1 CPU (one thread)" "$(rss_mib "$data/qd1.rss")" le 4 " MiB"
target_row "peak memory, -d on $cpus CPUs ($((cpus < 8 ? cpus : 8)) workers and the writer)" \
  "$(rss_mib "$data/qd.rss")" le 8 " MiB"
target_row "in-process decryption against OpenSSL's BF-CBC, one core" "$cipher_ratio" ge 3.6 " x"
say ""
say "| $big_label, page cache | quillane | openssl | ratio |"
say "|---|---|---|---|"
say "| encrypt (-e / enc) | $(printf %.2f "$qe") s, $(mbs "$big_size" "$qe") MB/s | $(printf %.2f "$oe") s, $(mbs "$big_size" "$oe") MB/s | $rqe |"
say "| decrypt (-d / enc -d), $cpus CPUs | $(printf %.2f "$qd") s, $(mbs "$big_size" "$qd") MB/s | $(printf %.2f "$od") s, $(mbs "$big_size" "$od") MB/s | $rqd |"
say "| decrypt, 2 CPUs | $(printf %.2f "$qd2") s, $(mbs "$big_size" "$qd2") MB/s | $(printf %.2f "$od2") s, $(mbs "$big_size" "$od2") MB/s | $rqd2 |"
say "| decrypt, 1 CPU | $(printf %.2f "$qd1") s, $(mbs "$big_size" "$qd1") MB/s | $(printf %.2f "$od1") s, $(mbs "$big_size" "$od1") MB/s | $rqd1 |"
if [ -n "$baseline" ]; then
  say "| decrypt, 1 CPU, baseline build | $(printf %.2f "$bd1") s, $(mbs "$big_size" "$bd1") MB/s | | $(ratio "$bd1" "$od1") |"
fi
say "| encrypt in place (-eo), against -e | $(printf %.2f "$qeo") s | | $(ratio "$qeo" "$qe") x -e |"
say "| decrypt 1 KiB (start-up) | $(awk -v t="$sqd" 'BEGIN { printf "%.1f", t * 1000 }') ms | $(awk -v t="$sod" 'BEGIN { printf "%.1f", t * 1000 }') ms | $rsqd |"
say "| encrypt 1 KiB | $(awk -v t="$sqe" 'BEGIN { printf "%.1f", t * 1000 }') ms | $(awk -v t="$soe" 'BEGIN { printf "%.1f", t * 1000 }') ms | $(ratio "$sqe" "$soe") |"
say ""
say "Entropy wait in a small encryption: -e on 1 KiB takes $(awk -v t="$sqe" 'BEGIN { printf "%.0f", t * 1000 }') ms, -d on 1 KiB $(awk -v t="$sqd" 'BEGIN { printf "%.0f", t * 1000 }') ms;"
say "the difference, $(awk -v a="$sqe" -v b="$sqd" 'BEGIN { printf "%.0f", (a - b) * 1000 }') ms ($(awk -v a="$sqe" -v b="$sqd" 'BEGIN { printf "%.0f", (a - b) / a * 100 }') % of the run), is the wait for the 25 clock steps (10 ms each) that fill"
say "the pool after the start-up sample, which only an encryption takes."
say "On $big_label it is $(awk -v a="$sqe" -v b="$sqd" -v t="$qe" 'BEGIN { printf "%.1f", (a - b) / t * 100 }') % of -e."
say ""
say "| peak resident memory | -e | openssl enc | -d | openssl enc -d | -eo | -d, 2 CPUs | -d, 1 CPU |"
say "|---|---|---|---|---|---|---|---|"
say "| 1 MiB | $(rss_mib "$data/mqe.rss") MiB | $(rss_mib "$data/moe.rss") MiB | $(rss_mib "$data/mqd.rss") MiB | $(rss_mib "$data/mod.rss") MiB | $(rss_mib "$data/mqeo.rss") MiB | | |"
say "| $big_label | $(rss_mib "$data/qe.rss") MiB | $(rss_mib "$data/oe.rss") MiB | $(rss_mib "$data/qd.rss") MiB | $(rss_mib "$data/od.rss") MiB | $(rss_mib "$data/qeo.rss") MiB | $(rss_mib "$data/qd2.rss") MiB | $(rss_mib "$data/qd1.rss") MiB |"
say ""
say "-ds of a 10 MiB text ($lines lines) into a pipe: $(printf %.2f "$ds") s; strace -c: $ds_writes write and $ds_reads read calls,"
say "$ds_total system calls in all, for $((10 * mib)) bytes shown ($(awk -v n="$ds_total" -v b=$((10 * mib)) 'BEGIN { printf "%.0f", b / n }') bytes per call)."
say ""
if [ -n "$cipher_lines" ]; then
  say "In-process cipher (quillane_bench_crypto on CPU $one_cpu, 64 MiB in memory):"
  say ""
  while IFS= read -r line; do say "    $line"; done <<<"$cipher_lines"
  say ""
fi
say "Throughput against size (MB/s; small sizes are dominated by start-up, and -e by its entropy wait):"
say ""
say "| size | quillane -e | openssl enc | quillane -d | openssl enc -d |"
say "|---|---|---|---|---|"
while read -r size a b c d; do
  case $size in '#'*) continue ;; esac
  if [ "$size" -ge $gib ]; then h="$((size / gib)) GiB"; elif [ "$size" -ge $mib ]; then h="$((size / mib)) MiB"; else h="$((size / kib)) KiB"; fi
  say "| $h | $a | $b | $c | $d |"
done <"$dat"
say ""
say "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
# The same tables, one heading level down, as the "Latest run" of docs/performance.md.
sed 's/^#/###/' "$report" | "$repo/tools/update-doc.sh" "$repo/docs/performance.md" bench/run.sh
echo >&2
echo "results: $report, $results/throughput.png, docs/performance.md" >&2
