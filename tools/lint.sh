#!/usr/bin/env bash
# Checks that every C++ source is as clang-format leaves it (.clang-format at the
# top), that every shell script is shellcheck-clean and that the zsh and fish
# completions parse (zsh -n, fish -n; where those shells are installed); prints
# what is not and fails. Looks at the files git tracks and the new ones it does not ignore (outside
# a git checkout, at every file but the build folders).
# clang-format 14 is the one the code is formatted with (CLANG_FORMAT=... picks
# another; other versions may break lines differently).
#   tools/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format-14}
command -v "$clang_format" >/dev/null || clang_format=clang-format

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard)
else  # an unpacked source tree: everything but the build folders
  mapfile -t files < <(find . -path './build*' -prune -o -type f -printf '%P\n')
fi
cpp=()
scripts=()
sourced=()  # bash files without a shebang (the completion), checked as bash
other_shells=()  # zsh and fish completions, which shellcheck does not read
for f in "${files[@]}"; do
  [[ -f $f ]] || continue  # deleted in the working tree
  case $f in
    *.cpp | *.h) cpp+=("$f") ;;
    *.bash) sourced+=("$f") ;;
    completions/_* | *.fish) other_shells+=("$f") ;;
    *.sh) scripts+=("$f") ;;
    *) if head -n 1 "$f" | grep -qE '^#!(/usr)?/bin/(env )?(ba|da)?sh\b'; then scripts+=("$f"); fi ;;
  esac
done

status=0
"$clang_format" --dry-run -Werror "${cpp[@]}" || status=1
shellcheck "${scripts[@]}" || status=1
if ((${#sourced[@]})); then shellcheck -s bash "${sourced[@]}" || status=1; fi
parsed=0
for f in "${other_shells[@]}"; do
  shell=zsh
  [[ $f == *.fish ]] && shell=fish
  if command -v "$shell" >/dev/null; then
    "$shell" -n "$f" || { echo "lint: $shell -n fails on $f" >&2; status=1; }
    ((++parsed))
  else
    echo "lint: $shell is missing: $f not parsed" >&2
  fi
done
if ((status == 0)); then
  echo "lint: ${#cpp[@]} C++ sources formatted," \
       "$((${#scripts[@]} + ${#sourced[@]})) scripts shellcheck-clean," \
       "$parsed zsh and fish completions parsed"
fi
exit "$status"
