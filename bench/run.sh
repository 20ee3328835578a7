#!/bin/bash
# End-to-end speed and memory of quillane against OpenSSL, the copy floor and the
# tools a user might pick instead, on one machine, with the same files in the page
# cache and the commands alternated (A B A B ...), so that a slow moment of the
# machine hits both sides of a comparison alike.
#
# Every ratio is the median of the ratios of at least five alternated pairs (one
# run of each side per round; for runs of a few milliseconds, the medians of a
# round's runs of each side), and its spread is the lowest and the highest of
# those pair ratios. The pairs are what a rerun repeats: two runs taken back to
# back share the machine's state, so the ratio of each pair is steady where the
# times themselves drift. A ratio whose spread is over 10 % of its median is
# marked: a rerun may well give another figure.
#
# Needs (Debian packages; this script installs nothing):
#   cmake ninja-build g++      to build the Release binary (and libbenchmark-dev,
#                              libssl-dev for the optional in-process cipher benchmark)
#   openssl                    the reference tool (Blowfish from its legacy provider)
#   hyperfine                  millisecond timing of the short runs
#   time                       /usr/bin/time -v, for the peak resident memory
#   strace                     system call counts of the screen output
#   gnuplot-nox                the throughput plot
#   coreutils, awk, cmp        (as on every Debian system; taskset from util-linux)
#   gnupg, age, ccrypt         optional: the other tools' table (each one missing
#                              is skipped, with a line saying so)
# (tools/deps.sh bench installs them.)
#
# Usage: bench/run.sh [--rounds N] [--quick] [--baseline BINARY]
#   --rounds N   alternated pairs of each comparison (default 5, at least 5)
#   --quick      smaller files (64 MiB instead of 1 GiB, 16 MiB for the other
#                tools), to try changes: the results go to bench/results/quick.md
#                and docs/performance.md is left alone
#   --baseline BINARY   an earlier build, timed with -d on one CPU beside this one:
#                the one-CPU rows then compare the two
# Environment: QUILLANE_BENCH_BUILD (build dir, default build-bench),
#              QUILLANE_BENCH_DATA (scratch dir for the test files, default
#              <build dir>/data; it needs about 7 GiB).
#
# Decryption spreads over the CPUs the process may use, so -d runs three ways, each
# under taskset: on every CPU this script may use, on two and on one; openssl and
# the cipher benchmark run on the same CPUs.
#
# Writes bench/results/results.md (the tables, first the targets and whether each
# holds), bench/results/throughput.dat, bench/results/throughput.png and the part
# "Latest run" of docs/performance.md. The last line of the tables says how long
# the run took.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=5
quick=0
baseline=""
usage() { echo "usage: $0 [--rounds N] [--quick] [--baseline BINARY]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --baseline) [ $# -ge 2 ] || usage; baseline=$(realpath "$2"); shift 2 ;;
    *) usage ;;
  esac
done
case $rounds in '' | *[!0-9]*) usage ;; esac
if [ "$rounds" -lt 5 ]; then
  echo "bench/run.sh: --rounds must be at least 5 (a median of fewer pairs is not reproducible)" >&2
  exit 2
fi
started=$EPOCHREALTIME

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
all_cpus=$(IFS=,; echo "${cpu_list[*]}")
two_cpus="${cpu_list[cpus - 2]},${cpu_list[cpus - 1]}"
one_cpu="${cpu_list[cpus - 1]}"
# Every run of a -d comparison goes through taskset, so that its start costs the
# same on every number of CPUs.
on_all=(taskset -c "$all_cpus")
on_two=(taskset -c "$two_cpus")
on_one=(taskset -c "$one_cpu")

key=0123456789abcdef                                  # 16 characters: the key as given
hexkey=$(printf %s "$key" | od -An -tx1 | tr -d ' \n') # the same 16 bytes for openssl
ossl_opts=(-bf-cbc -provider legacy -provider default -K "$hexkey" -nopad)
passphrase=bench-passphrase-for-the-other-tools         # fixed: these are test files

kib=1024
mib=$((1024 * kib))
gib=$((1024 * mib))
big_size=$gib
peer_size=$((256 * mib))
# Sizes of the -d table on 1, 2 and every CPU, and of the throughput sweep.
cpu_sizes=(1024 $((64 * kib)) "$mib" $((2 * mib)) $((4 * mib)) $((16 * mib)) $((256 * mib)))
sweep=(1024 $((64 * kib)) "$mib" $((16 * mib)) $((256 * mib)))
report=$results/results.md
dat=$results/throughput.dat
plot=$results/throughput.png
if [ $quick = 1 ]; then
  big_size=$((64 * mib))
  peer_size=$((16 * mib))
  cpu_sizes=(1024 $((64 * kib)) "$mib" $((2 * mib)) $((4 * mib)) $((16 * mib)))
  sweep=(1024 $((64 * kib)) "$mib" $((16 * mib)))
  report=$results/quick.md
  dat=$results/quick.dat
  plot=$results/quick.png
fi
human() {  # bytes -> "1 KiB", "64 MiB", ...
  if [ "$1" -ge $gib ]; then echo "$(($1 / gib)) GiB"
  elif [ "$1" -ge $mib ]; then echo "$(($1 / mib)) MiB"
  else echo "$(($1 / kib)) KiB"; fi
}
big_label=$(human "$big_size")

# ---- test files: pseudo-random bytes from a fixed AES-CTR stream (fast, repeatable)
make_file() {  # size name
  if [ ! -f "$2" ] || [ "$(stat -c %s "$2")" != "$1" ]; then
    # The generator is cut off by head: its broken pipe is expected.
    { openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
        -in /dev/zero 2>/dev/null || true; } | head -c "$1" >"$2"
  fi
}
# The vector quillane wrote at the start of its file, as hex: openssl gets the same
# key bytes and vector, so both do the same work. (The files still differ: quillane
# takes each 4-byte half least significant byte first; README tells how to convert.)
iv_of() { head -c 8 "$1" | od -An -tx1 | tr -d ' \n'; }
warm() { cat "$@" >/dev/null; }  # into the page cache
# Every output a timed run writes ends in .out: removed before each run, so that
# each run writes a new file, as a user's would.
clear_outputs() { rm -f "$data"/*.out; }
# quillane's file of plain, made anew (untimed): plain.q.
quillane_file() { rm -f "$1.q"; "$q" -e "$1" "$1.q" -k"$key" </dev/null 2>/dev/null; }
# Stops the run unless a decryption, what, gave the plaintext plain back as out.
check_plain() {  # plain out what
  cmp -s "$1" "$2" || { echo "bench/run.sh: $3 did not give the plaintext back" >&2; exit 1; }
}

# ---- timing. Each label's times go to $data/<label>.t, one a line, one line per
# round, so that line k of two labels is the k-th pair.
#
# One run of a large file: wall time in seconds, and the peak RSS in KiB to
# $data/<label>.rss. Every such run starts on a settled machine: the outputs of
# earlier runs are removed and the rest of the dirty pages written back, so that
# no run shares the disk with the write-back of the one before (that cost both
# tools 10 to 20 %, unevenly).
timed() {  # label command...
  local label=$1; shift
  local t0 t1
  clear_outputs
  sync
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$data/time.out" "$@" </dev/null >/dev/null 2>&1 || {
    echo "bench/run.sh: failed: $*" >&2; cat "$data/time.out" >&2; exit 1; }
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$data/$label.t"
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$data/time.out" >>"$data/$label.rss"
}
# Runs of a few milliseconds: one round is hyperfine's median of runs of the
# command. Before each run its output is removed and, untimed, a pause of 0 to 9
# ms taken: quillane's clock steps every 10 ms and an encryption waits for steps;
# started back to back, the runs would lock onto the steps and always wait the
# longest, which no user sees.
quick_round() {  # label runs output command
  hyperfine -N -w 1 -r "$2" --prepare "bash -c 'rm -f $3; sleep 0.00\$((RANDOM % 10))'" \
    --export-json "$data/h.json" "$4" </dev/null >/dev/null 2>&1 || {
    echo "bench/run.sh: failed: $4" >&2; exit 1; }
  awk -F': *' '/"median"/ { gsub(/,/, "", $2); print $2; exit }' "$data/h.json" >>"$data/$1.t"
}
reset() { local l; for l in "$@"; do rm -f "$data/$l.t" "$data/$l.rss"; done; }

# ---- figures
median() {  # numbers on standard input -> their median
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
med() { median <"$data/$1.t"; }  # label -> median time
# label_a label_b -> "median min max" of the pair ratios a/b
pair_stats() {
  paste "$data/$1.t" "$data/$2.t" | awk '{ print $1 / $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                              printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}
# Two decimals, or three below 0.1, so that a small ratio keeps two figures.
fmt() { awk -v v="$1" 'BEGIN { printf (v < 0.1 ? "%.3f" : "%.2f"), v }'; }
# "0.06 x (0.05-0.07)" and, when the spread is over 10 % of the median, a mark.
spread_mark() {  # median min max -> "" or " (spread N %)"
  awk -v m="$1" -v lo="$2" -v hi="$3" \
    'BEGIN { s = (hi - lo) / m * 100; if (s > 10) printf " **spread %.0f %%**", s }'
}
ratio_text() {  # label_a label_b -> "0.06 x (0.05-0.07)"
  local m lo hi
  read -r m lo hi < <(pair_stats "$1" "$2")
  echo "$(fmt "$m") x ($(fmt "$lo")-$(fmt "$hi"))$(spread_mark "$m" "$lo" "$hi")"
}
ratio_median() { pair_stats "$1" "$2" | cut -d' ' -f1; }
# Median and range of one label's times, in seconds or milliseconds.
secs() { local m; m=$(med "$1"); awk -v t="$m" 'BEGIN { printf "%.2f s", t }'; }
msecs() { local m; m=$(med "$1"); awk -v t="$m" 'BEGIN { printf (t < 0.01 ? "%.2f ms" : "%.1f ms"), t * 1000 }'; }
mbs() {  # bytes label -> MB/s of the median time
  local m; m=$(med "$2"); awk -v s="$1" -v t="$m" 'BEGIN { v = s / t / 1e6; printf (v < 10 ? "%.2g" : "%.0f"), v }'
}
rss_mib() { sort -g "$data/$1.rss" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'; }

: >"$report"
say() { echo "$@" | tee -a "$report"; }

model=$(lscpu | awk -F': *' '/^Model name/ { print $2; exit }')
say "# quillane against OpenSSL and the other tools"
say ""
say "$(date -u '+%Y-%m-%d %H:%M UTC'), $model, $cpus usable CPUs (two: $two_cpus, one: $one_cpu), $(uname -sr), $(openssl version | cut -d' ' -f1-2)."
say "Release build ($("${CXX:-g++}" --version | head -1)); files in $(df --output=fstype "$data" | tail -1 | tr -d ' ') page cache; $rounds alternated pairs for each ratio."
say "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine slows both sides of a pair alike, not evenly per run)."
say ""

# ---- 1. the big file: -e, openssl enc, -eo
big=$data/big
make_file "$big_size" "$big"
rm -f "$big.o"
quillane_file "$big"
iv=$(iv_of "$big.q")
openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$big" -out "$big.o"
cp "$big" "$big.eo"
warm "$big" "$big.q" "$big.o" "$big.eo"

reset qe oe qeo
echo "encrypting $big_label: quillane -e, openssl enc, quillane -eo, $rounds rounds ..." >&2
for ((r = 0; r < rounds; r++)); do
  timed qe "$q" -e "$big" "$big.out" -k"$key"
  timed oe openssl enc "${ossl_opts[@]}" -iv "$iv" -in "$big" -out "$big.out"
  # In place: each round encrypts the file again (it grows by 8 or 16 bytes).
  timed qeo "$q" -eo "$big.eo" -k"$key"
done

# ---- 2. the big file: -d on every CPU, two and one, openssl enc -d on the same,
# and two copies of the same file into a new file: cat, which copies inside the
# kernel where it can (copy_file_range: one copy, nothing through user space),
# and dd with quillane's chunk size, which reads and writes through user space
# (two copies, as any program that changes the bytes on their way must make).
reset cat dd qd od qd2 od2 qd1 od1 bd1
chunk_bytes=$(sed -n 's/^block_source_chunk_bytes=//p' "$build/constants.txt")
chunk_kib=$((chunk_bytes / 1024))
echo "decrypting $big_label: cat, dd, quillane -d, openssl enc -d on $cpus, 2 and 1 CPUs, $rounds rounds ..." >&2
for ((r = 0; r < rounds; r++)); do
  # shellcheck disable=SC2016  # the positional parameters are the inner shell's
  timed cat "${on_all[@]}" sh -c 'exec cat "$1" >"$2"' sh "$big.q" "$big.out"
  timed qd "${on_all[@]}" "$q" -d "$big.q" "$big.out" -k"$key"
  if [ "$r" = 0 ]; then check_plain "$big" "$big.out" "quillane -d"; fi
  timed dd "${on_all[@]}" dd if="$big.q" of="$big.out" bs="${chunk_kib}K"
  timed od "${on_all[@]}" openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$big.o" -out "$big.out"
  timed qd2 "${on_two[@]}" "$q" -d "$big.q" "$big.out" -k"$key"
  if [ "$r" = 0 ]; then check_plain "$big" "$big.out" "quillane -d on two CPUs"; fi
  timed od2 "${on_two[@]}" openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$big.o" -out "$big.out"
  timed qd1 "${on_one[@]}" "$q" -d "$big.q" "$big.out" -k"$key"
  timed od1 "${on_one[@]}" openssl enc -d "${ossl_opts[@]}" -iv "$iv" -in "$big.o" -out "$big.out"
  if [ -n "$baseline" ]; then
    timed bd1 "${on_one[@]}" "$baseline" -d "$big.q" "$big.out" -k"$key"
  fi
done
clear_outputs
rm -f "$big.o"  # the rest of the run needs the plaintext and quillane's file only

# ---- 3. -d on every CPU, two and one, by size (the big file is section 2's)
echo "decryption by size on $cpus, 2 and 1 CPUs: ${#cpu_sizes[@]} sizes, $rounds rounds ..." >&2
declare -A made
for size in "${cpu_sizes[@]}"; do
  f=$data/s$size
  make_file "$size" "$f"
  quillane_file "$f"
  made[$size]=1
  warm "$f" "$f.q"
  reset "cd_all_$size" "cd_two_$size" "cd_one_$size"
  for ((r = 0; r < rounds; r++)); do
    if [ "$size" -gt $((16 * mib)) ]; then
      timed "cd_all_$size" "${on_all[@]}" "$q" -d "$f.q" "$f.out" -k"$key"
      timed "cd_two_$size" "${on_two[@]}" "$q" -d "$f.q" "$f.out" -k"$key"
      timed "cd_one_$size" "${on_one[@]}" "$q" -d "$f.q" "$f.out" -k"$key"
    else
      n=20; [ "$size" -ge $((16 * mib)) ] && n=10
      quick_round "cd_all_$size" "$n" "$f.out" "${on_all[*]} $q -d $f.q $f.out -k$key"
      quick_round "cd_two_$size" "$n" "$f.out" "${on_two[*]} $q -d $f.q $f.out -k$key"
      quick_round "cd_one_$size" "$n" "$f.out" "${on_one[*]} $q -d $f.q $f.out -k$key"
    fi
  done
done
clear_outputs

# ---- 4. throughput against size, and the start-up at 1 KiB: -e against openssl
# enc, -d (every CPU) against openssl enc -d (the big file is sections 1 and 2's)
echo "throughput sweep: ${#sweep[@]} sizes, $rounds rounds ..." >&2
for size in "${sweep[@]}"; do
  f=$data/s$size
  make_file "$size" "$f"
  if [ -z "${made[$size]:-}" ]; then quillane_file "$f"; fi
  fiv=$(iv_of "$f.q")
  openssl enc "${ossl_opts[@]}" -iv "$fiv" -in "$f" -out "$f.o"
  warm "$f" "$f.q" "$f.o"
  reset "we_$size" "woe_$size" "wd_$size" "wod_$size"
  for ((r = 0; r < rounds; r++)); do
    if [ "$size" -gt $((16 * mib)) ]; then
      timed "we_$size" "$q" -e "$f" "$f.out" -k"$key"
      timed "woe_$size" openssl enc "${ossl_opts[@]}" -iv "$fiv" -in "$f" -out "$f.out"
      timed "wd_$size" "${on_all[@]}" "$q" -d "$f.q" "$f.out" -k"$key"
      timed "wod_$size" "${on_all[@]}" openssl enc -d "${ossl_opts[@]}" -iv "$fiv" -in "$f.o" -out "$f.out"
    else
      # Every -e waits about 0.26 s for its clock steps: fewer runs do.
      quick_round "we_$size" 4 "$f.out" "$q -e $f $f.out -k$key"
      quick_round "woe_$size" 4 "$f.out" "openssl enc ${ossl_opts[*]} -iv $fiv -in $f -out $f.out"
      quick_round "wd_$size" 20 "$f.out" "${on_all[*]} $q -d $f.q $f.out -k$key"
      quick_round "wod_$size" 20 "$f.out" "${on_all[*]} openssl enc -d ${ossl_opts[*]} -iv $fiv -in $f.o -out $f.out"
    fi
  done
  rm -f "$f.o"
done
clear_outputs
echo "# bytes  quillane-e  openssl-enc  quillane-d  openssl-enc-d   (MB/s, median wall time)" >"$dat"
for size in "${sweep[@]}"; do
  echo "$size $(mbs "$size" "we_$size") $(mbs "$size" "woe_$size") $(mbs "$size" "wd_$size") $(mbs "$size" "wod_$size")" >>"$dat"
done
echo "$big_size $(mbs "$big_size" qe) $(mbs "$big_size" oe) $(mbs "$big_size" qd) $(mbs "$big_size" od)" >>"$dat"
gnuplot -e "datafile='$dat'; outfile='$plot'" "$repo/bench/throughput.gp"

# ---- 5. memory: peak RSS for 1 MiB (the big file's are those of sections 1 and 2)
mid=$data/s$mib
reset mqe moe mqd mod mqeo
cp "$mid" "$mid.eo"
mid_iv=$(iv_of "$mid.q")
openssl enc "${ossl_opts[@]}" -iv "$mid_iv" -in "$mid" -out "$mid.o"
for ((r = 0; r < 3; r++)); do
  timed mqe "$q" -e "$mid" "$mid.out" -k"$key"
  timed moe openssl enc "${ossl_opts[@]}" -iv "$mid_iv" -in "$mid" -out "$mid.out"
  timed mqd "$q" -d "$mid.q" "$mid.out" -k"$key"
  timed mod openssl enc -d "${ossl_opts[@]}" -iv "$mid_iv" -in "$mid.o" -out "$mid.out"
  timed mqeo "$q" -eo "$mid.eo" -k"$key"
done
rm -f "$mid.o" "$mid.eo"
clear_outputs

# ---- 6. -ds into a pipe: system calls against bytes
text=$data/text
if [ ! -f "$text" ]; then
  # 10 MiB of lines of 20 to 99 printable characters.
  awk 'BEGIN { srand(7); n = 0; while (n < 10485760) { l = 20 + int(rand() * 80); s = "";
       for (i = 0; i < l; i++) s = s sprintf("%c", 32 + int(rand() * 95)); print s; n += l + 1 } }' \
    >"$text"
fi
quillane_file "$text"
lines=$(wc -l <"$text")
echo "screen output: strace of -ds on 10 MiB ..." >&2
strace -c -o "$data/ds.strace" "$q" -ds "$text.q" -k"$key" </dev/null 2>&1 | cat >/dev/null
ds_writes=$(awk '$NF == "write" { print $4 }' "$data/ds.strace")
ds_reads=$(awk '$NF == "read" { print $4 }' "$data/ds.strace")
ds_total=$(awk '$NF == "total" { print $4 }' "$data/ds.strace")

# ---- 7. the other tools a user might pick: each with its own cipher, its
# encryption and decryption of one file against quillane's, alternated
peer=$data/peer
make_file "$peer_size" "$peer"
quillane_file "$peer"
peer_label=$(human "$peer_size")
peers=()
peer_notes=()
export GNUPGHOME=$data/gnupg  # a home of its own: the user's keys and agent stay out of it
if command -v gpg >/dev/null 2>&1; then
  mkdir -p "$GNUPGHOME"
  chmod 700 "$GNUPGHOME"
  peers+=(gpg)
else
  peer_notes+=("gpg: not installed (package gnupg), skipped")
fi
if command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1; then
  # age's passphrase mode wants a terminal: it runs with a key file.
  [ -f "$data/age.key" ] || age-keygen -o "$data/age.key" 2>/dev/null
  peers+=(age)
else
  peer_notes+=("age: not installed (package age), skipped")
fi
if command -v ccrypt >/dev/null 2>&1; then
  peers+=(ccrypt)
else
  peer_notes+=("ccrypt: not installed (package ccrypt), skipped")
fi
gpg_opts=(--batch --quiet --yes --pinentry-mode loopback --passphrase "$passphrase")
# Sets peer_cmd to the command that encrypts (e) or decrypts (d) input into output.
# shellcheck disable=SC2016  # ccrypt's positional parameters are the inner shell's
set_peer_cmd() {  # tool e|d input output
  case $1:$2 in
    # No compression: on these random bytes it costs twice the time and saves
    # nothing, and no other tool here compresses.
    gpg:e) peer_cmd=(gpg "${gpg_opts[@]}" -z 0 --symmetric -o "$4" "$3") ;;
    gpg:d) peer_cmd=(gpg "${gpg_opts[@]}" -o "$4" -d "$3") ;;
    age:e) peer_cmd=(age -e -i "$data/age.key" -o "$4" "$3") ;;
    age:d) peer_cmd=(age -d -i "$data/age.key" -o "$4" "$3") ;;
    ccrypt:*) peer_cmd=(sh -c 'exec ccrypt "$1" -K "$2" <"$3" >"$4"' sh "-$2" "$passphrase" "$3" "$4") ;;
  esac
}
peer_cipher() {
  case $1 in
    gpg) echo "AES-256 in CFB mode, passphrase stretched (S2K), integrity check; \`gpg -c -z 0\`" ;;
    age) echo "ChaCha20-Poly1305 under an X25519 key file; \`age -i\`" ;;
    ccrypt) echo "Rijndael (256-bit blocks) in CFB mode, passphrase; \`ccrypt -K\`" ;;
  esac
}
if [ ${#peers[@]} -gt 0 ]; then
  echo "other tools on $peer_label: ${peers[*]}, $rounds rounds ..." >&2
fi
for p in "${peers[@]}"; do
  rm -f "$peer.$p"
  set_peer_cmd "$p" e "$peer" "$peer.$p"
  "${peer_cmd[@]}" </dev/null >/dev/null
  set_peer_cmd "$p" d "$peer.$p" "$peer.out"
  "${peer_cmd[@]}" </dev/null >/dev/null
  check_plain "$peer" "$peer.out" "$p"
  warm "$peer" "$peer.q" "$peer.$p"
  reset "pqe_$p" "pe_$p" "pqd_$p" "pd_$p"
  for ((r = 0; r < rounds; r++)); do
    timed "pqe_$p" "$q" -e "$peer" "$peer.out" -k"$key"
    set_peer_cmd "$p" e "$peer" "$peer.out"
    timed "pe_$p" "${peer_cmd[@]}"
    timed "pqd_$p" "${on_all[@]}" "$q" -d "$peer.q" "$peer.out" -k"$key"
    set_peer_cmd "$p" d "$peer.$p" "$peer.out"
    timed "pd_$p" "${on_all[@]}" "${peer_cmd[@]}"
  done
  rm -f "$peer.$p"
done
clear_outputs
if [ -d "$GNUPGHOME" ]; then gpgconf --kill gpg-agent 2>/dev/null || true; fi

# ---- 8. the in-process cipher figures
cipher_lines=""
if [ -x "$crypto_bench" ]; then
  echo "cipher benchmark ..." >&2
  # Its own summary lines end in ", ratio N.NNx (LOW-HIGH over N pairs)"; colour
  # codes are taken out.
  cipher_lines=$("${on_one[@]}" "$crypto_bench" --benchmark_color=false \
    --benchmark_repetitions="$rounds" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep ', ratio ' || true)
fi
cipher_ratio=$(awk '/^cbc_decrypt_64MiB: .*ratio/ { sub(/.*ratio /, ""); sub(/x.*/, ""); print }' \
  <<<"$cipher_lines")
cipher_range=$(awk '/^cbc_decrypt_64MiB: .*ratio/ { sub(/.*x \(/, ""); sub(/ over.*/, ""); print }' \
  <<<"$cipher_lines")

# ---- the report
# yes when the median is at most (le) or at least (ge) the target
holds() { awk -v v="$1" -v t="$3" -v how="$2" \
  'BEGIN { if (v == "") print "n/a"; else print ((how == "le" ? v <= t : v >= t) ? "yes" : "NO") }'; }
target_row() {  # what median_text median how target unit
  say "| $1 | $2 | $([ "$4" = le ] && echo "<=" || echo ">=") $5$6 | $(holds "$3" "$4" "$5") |"
}
ratio_row() {  # what label_a label_b how target
  target_row "$1" "$(ratio_text "$2" "$3")" "$(ratio_median "$2" "$3")" "$4" "$5" " x"
}
# Of the ratios all/one (or two/one) over every size, the one with the largest
# median: no size may be slower on more CPUs than on one. Prints "median label_a
# label_b size".
worst_size() {  # all|two
  local size m best="" a b at=""
  for size in "${cpu_sizes[@]}" "$big_size"; do
    local la="cd_$1_$size" lb="cd_one_$size"
    if [ "$size" = "$big_size" ]; then la=$([ "$1" = all ] && echo qd || echo qd2); lb=qd1; fi
    m=$(ratio_median "$la" "$lb")
    if [ -z "$best" ] || awk -v x="$m" -v y="$best" 'BEGIN { exit !(x > y) }'; then
      best=$m; a=$la; b=$lb; at=$(human "$size")
    fi
  done
  echo "$best $a $b $at"
}
say "Each ratio: the median of $rounds pair ratios, (the lowest-the highest); **spread N %** marks one whose range is over 10 % of its median."
say ""
say "| target ($big_label unless stated) | measured | target | holds |"
say "|---|---|---|---|"
ratio_row "-d against openssl enc -d, $cpus CPUs" qd od le 0.12
ratio_row "-d against openssl enc -d, 2 CPUs" qd2 od2 le 0.2
ratio_row "-d against openssl enc -d, 1 CPU (one thread)" qd1 od1 le 0.31
if [ -n "$baseline" ]; then
  ratio_row "-d on 1 CPU against the baseline build on 1 CPU" qd1 bd1 le 1.00
fi
ratio_row "-d on $cpus CPUs against cat of the same file into a new file" qd cat le 1.15
ratio_row "-d on $cpus CPUs against dd bs=${chunk_kib}K of it (read and write through user space)" qd dd le 1.15
read -r worst_all wa_a wa_b worst_all_at < <(worst_size all)
read -r worst_two wt_a wt_b worst_two_at < <(worst_size two)
target_row "-d on $cpus CPUs against 1 CPU, the slowest size ($worst_all_at)" \
  "$(ratio_text "$wa_a" "$wa_b")" "$worst_all" le 1.00 " x"
target_row "-d on 2 CPUs against 1 CPU, the slowest size ($worst_two_at)" \
  "$(ratio_text "$wt_a" "$wt_b")" "$worst_two" le 1.00 " x"
ratio_row "-e against openssl enc" qe oe le 0.79
ratio_row "-d of 1 KiB against openssl enc -d" wd_1024 wod_1024 le 0.35
target_row "peak memory, -d on 1 CPU (one thread)" "$(rss_mib qd1) MiB" "$(rss_mib qd1)" le 4 " MiB"
target_row "peak memory, -d on $cpus CPUs ($((cpus < 8 ? cpus : 8)) workers and the writer)" \
  "$(rss_mib qd) MiB" "$(rss_mib qd)" le 8 " MiB"
if [ -n "$cipher_ratio" ]; then
  target_row "in-process decryption against OpenSSL's BF-CBC, one core" \
    "$cipher_ratio x ($cipher_range)" "$cipher_ratio" ge 3.6 " x"
fi
say ""
say "| $big_label, page cache | quillane | other | ratio |"
say "|---|---|---|---|"
say "| encrypt (-e / openssl enc) | $(secs qe), $(mbs "$big_size" qe) MB/s | $(secs oe), $(mbs "$big_size" oe) MB/s | $(ratio_text qe oe) |"
say "| decrypt (-d / openssl enc -d), $cpus CPUs | $(secs qd), $(mbs "$big_size" qd) MB/s | $(secs od), $(mbs "$big_size" od) MB/s | $(ratio_text qd od) |"
say "| decrypt, 2 CPUs | $(secs qd2), $(mbs "$big_size" qd2) MB/s | $(secs od2), $(mbs "$big_size" od2) MB/s | $(ratio_text qd2 od2) |"
say "| decrypt, 1 CPU | $(secs qd1), $(mbs "$big_size" qd1) MB/s | $(secs od1), $(mbs "$big_size" od1) MB/s | $(ratio_text qd1 od1) |"
if [ -n "$baseline" ]; then
  say "| decrypt, 1 CPU, against the baseline build | $(secs qd1) | $(secs bd1) | $(ratio_text qd1 bd1) |"
fi
say "| decrypt, $cpus CPUs, against cat into a new file | $(secs qd) | $(secs cat), $(mbs "$big_size" cat) MB/s | $(ratio_text qd cat) |"
say "| decrypt, $cpus CPUs, against dd bs=${chunk_kib}K into a new file | $(secs qd) | $(secs dd), $(mbs "$big_size" dd) MB/s | $(ratio_text qd dd) |"
say "| encrypt in place (-eo), against -e | $(secs qeo) | $(secs qe) | $(ratio_text qeo qe) |"
say ""
say "Decryption (-d) by size on $cpus, 2 and 1 CPUs (medians; ratios against 1 CPU):"
say ""
say "| size | $cpus CPUs | 2 CPUs | 1 CPU | $cpus CPUs / 1 | 2 CPUs / 1 |"
say "|---|---|---|---|---|---|"
for size in "${cpu_sizes[@]}"; do
  t=secs; [ "$size" -le $((16 * mib)) ] && t=msecs
  say "| $(human "$size") | $($t "cd_all_$size") | $($t "cd_two_$size") | $($t "cd_one_$size") | $(ratio_text "cd_all_$size" "cd_one_$size") | $(ratio_text "cd_two_$size" "cd_one_$size") |"
done
say "| $big_label | $(secs qd) | $(secs qd2) | $(secs qd1) | $(ratio_text qd qd1) | $(ratio_text qd2 qd1) |"
say ""
say "Throughput against size (MB/s of the median times; small sizes are dominated by start-up, and -e by its wait for clock steps; -d on every CPU):"
say ""
say "| size | quillane -e | openssl enc | ratio | quillane -d | openssl enc -d | ratio |"
say "|---|---|---|---|---|---|---|"
for size in "${sweep[@]}"; do
  say "| $(human "$size") | $(mbs "$size" "we_$size") | $(mbs "$size" "woe_$size") | $(ratio_text "we_$size" "woe_$size") | $(mbs "$size" "wd_$size") | $(mbs "$size" "wod_$size") | $(ratio_text "wd_$size" "wod_$size") |"
done
say "| $big_label | $(mbs "$big_size" qe) | $(mbs "$big_size" oe) | $(ratio_text qe oe) | $(mbs "$big_size" qd) | $(mbs "$big_size" od) | $(ratio_text qd od) |"
say ""
say "1 KiB: -e $(msecs we_1024), -d $(msecs wd_1024). Only an encryption waits for the 25 clock steps (10 ms each)"
say "that fill its entropy pool after the start-up sample: on $big_label that wait is"
say "$(awk -v a="$(med we_1024)" -v b="$(med wd_1024)" -v t="$(med qe)" 'BEGIN { printf "%.1f", (a - b) / t * 100 }') % of -e."
say ""
if [ ${#peers[@]} -gt 0 ] || [ ${#peer_notes[@]} -gt 0 ]; then
  say "Other tools, each with its own cipher (not Blowfish-CBC: other work per byte, so a ratio compares tools, not ciphers), $peer_label, page cache; ratio: quillane's time over the tool's:"
  say ""
  if [ ${#peers[@]} -gt 0 ]; then
    say "| tool (cipher; as run) | encrypt | quillane -e / it | decrypt | quillane -d / it ($cpus CPUs) |"
    say "|---|---|---|---|---|"
    for p in "${peers[@]}"; do
      say "| $p $($p --version 2>/dev/null | head -1 | grep -o '[0-9][0-9.]*[0-9]' | head -1) ($(peer_cipher "$p")) | $(secs "pe_$p") | $(ratio_text "pqe_$p" "pe_$p") | $(secs "pd_$p") | $(ratio_text "pqd_$p" "pd_$p") |"
    done
    say ""
  fi
  for n in "${peer_notes[@]}"; do say "- $n"; done
  [ ${#peer_notes[@]} -gt 0 ] && say ""
fi
say "| peak resident memory | -e | openssl enc | -d | openssl enc -d | -eo | -d, 2 CPUs | -d, 1 CPU |"
say "|---|---|---|---|---|---|---|---|"
say "| 1 MiB | $(rss_mib mqe) MiB | $(rss_mib moe) MiB | $(rss_mib mqd) MiB | $(rss_mib mod) MiB | $(rss_mib mqeo) MiB | | |"
say "| $big_label | $(rss_mib qe) MiB | $(rss_mib oe) MiB | $(rss_mib qd) MiB | $(rss_mib od) MiB | $(rss_mib qeo) MiB | $(rss_mib qd2) MiB | $(rss_mib qd1) MiB |"
say ""
say "-ds of a 10 MiB text ($lines lines) into a pipe: strace -c counts $ds_writes write and $ds_reads read calls,"
say "$ds_total system calls in all, for $((10 * mib)) bytes shown ($(awk -v n="$ds_total" -v b=$((10 * mib)) 'BEGIN { printf "%.0f", b / n }') bytes per call)."
say ""
if [ -n "$cipher_lines" ]; then
  say "In-process cipher (quillane_bench_crypto on CPU $one_cpu, 64 MiB in memory; medians, ratio over the pairs of repetitions):"
  say ""
  while IFS= read -r line; do say "    $line"; done <<<"$cipher_lines"
  say ""
fi
say "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg). The run took $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { t = b - a; printf "%d min %02d s", t / 60, t % 60 }')."
if [ $quick = 0 ]; then
  # The same tables, one heading level down, as the "Latest run" of docs/performance.md.
  sed 's/^#/###/' "$report" | "$repo/tools/update-doc.sh" "$repo/docs/performance.md" bench/run.sh
  echo >&2
  echo "results: $report, $plot, docs/performance.md" >&2
else
  echo >&2
  echo "results (quick: the page is left alone): $report, $plot" >&2
fi
