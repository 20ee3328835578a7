#!/usr/bin/env bash
# Replaces the block between "<!-- NAME: begin -->" and "<!-- NAME: end -->" in
# FILE with standard input, so that a script can keep its figures in a document
# whose other text is written by hand. Fails, leaving FILE alone, when the two
# marker lines are not there once each, in that order.
#   tools/update-doc.sh FILE NAME <new-block
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 FILE NAME <new-block" >&2; exit 2; }
file=$1 name=$2
begin="<!-- $name: begin -->" end="<!-- $name: end -->"
[[ $(grep -cxF "$begin" "$file") -eq 1 && $(grep -cxF "$end" "$file") -eq 1 ]] ||
  { echo "$0: $file lacks one '$begin' and one '$end' line" >&2; exit 1; }
[[ $(grep -nxF "$begin" "$file" | cut -d: -f1) -lt $(grep -nxF "$end" "$file" | cut -d: -f1) ]] ||
  { echo "$0: '$end' comes before '$begin' in $file" >&2; exit 1; }
block=$(mktemp)
new=$(mktemp "$file.XXXXXX")
trap 'rm -f "$block" "$new"' EXIT
cat >"$block"
awk -v begin="$begin" -v end="$end" -v block="$block" '
  $0 == begin { print; while ((getline line < block) > 0) print line; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }' "$file" >"$new"
chmod --reference="$file" "$new"
mv "$new" "$file"
