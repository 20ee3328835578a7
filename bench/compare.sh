#!/bin/bash
# Two builds of quillane against each other on one file, alternated (A B A B ...),
# each run on a settled machine (earlier outputs removed, dirty pages written back):
# the quick way to see what a change gained. Prints the median wall times.
#
# Usage: bench/compare.sh OLD_BINARY NEW_BINARY [SIZE_MIB] [ROUNDS] [MODES]
#   MODES: any of e d eo ds1k (default "e d eo")
set -euo pipefail
export LC_ALL=C
old=$1 new=$2 size_mib=${3:-1024} rounds=${4:-5} modes=${5:-"e d eo"}
data=${QUILLANE_BENCH_DATA:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-bench/data}
mkdir -p "$data"
key=0123456789abcdef
in=$data/cmp_$size_mib
if [ ! -f "$in" ]; then
  { openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
      -in /dev/zero 2>/dev/null || true; } | head -c $((size_mib * 1024 * 1024)) >"$in"
fi
"$old" -e "$in" "$in.q" -k"$key" </dev/null 2>/dev/null
cp "$in" "$in.eo_old"; cp "$in" "$in.eo_new"
cat "$in" "$in.q" "$in.eo_old" "$in.eo_new" >/dev/null
one() {  # binary mode which -> seconds
  local t0 t1
  rm -f "$in.out"; sync
  t0=$EPOCHREALTIME
  case $2 in
    e) "$1" -e "$in" "$in.out" -k"$key" ;;
    d) "$1" -d "$in.q" "$in.out" -k"$key" ;;
    eo) "$1" -eo "$in.eo_$3" -k"$key" ;;
  esac </dev/null >/dev/null 2>&1
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for m in $modes; do
  a=() b=()
  for ((r = 0; r < rounds; r++)); do
    a+=("$(one "$old" "$m" old)")
    b+=("$(one "$new" "$m" new)")
  done
  ma=$(printf '%s\n' "${a[@]}" | median); mb=$(printf '%s\n' "${b[@]}" | median)
  printf '%-3s %s MiB  old %.3f s  new %.3f s  new/old %.3f   (old: %s; new: %s)\n' "$m" "$size_mib" \
    "$ma" "$mb" "$(awk -v a="$ma" -v b="$mb" 'BEGIN { print b / a }')" "${a[*]}" "${b[*]}"
done
rm -f "$in.out" "$in.eo_old" "$in.eo_new"
