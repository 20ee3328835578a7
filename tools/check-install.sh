#!/usr/bin/env bash
# Checks what a user installs: the install rules, the manual page, the bash
# completion and the Debian package, from a configured build directory.
#
#   tools/check-install.sh <build-dir>
#
# 1. builds the binary and installs into a temporary prefix;
# 2. runs the installed binary with -h (status 1, banner, usage text, nothing on
#    standard output);
# 3. checks that the manual page and the completion are where they belong, that
#    the completion loads and offers the options, and lints the page (mandoc if
#    present, else groff);
# 4. builds the DEB with cpack and checks its name, version, dependencies and
#    files;
# 5. as root with CI set, installs the package with dpkg -i, runs
#    /usr/bin/quillane -h and removes the package again (skipped when a
#    quillane package is already installed, which it would replace).
#
# Needs: cmake, dpkg-deb (dpkg), dpkg-shlibdeps (dpkg-dev) and file for the
# package's dependencies, mandoc or groff, bash. Exits non-zero on the first
# failure.
set -euo pipefail

fail() { printf 'check-install: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'check-install: ok: %s\n' "$*"; }

[[ $# -eq 1 ]] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
build=$(cd "$1" && pwd) || fail "no build directory $1"
[[ -f $build/CMakeCache.txt ]] || fail "$build is not a configured build directory"
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
version=1.20

tmp=$(mktemp -d "${TMPDIR:-/tmp}/check-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# What -h must print, line for line, after the banner.
usage_text() {
  cat <<'EOF'
Usage summary: quillane [options] file1.abc [file2.xyz] [options]
 file1.abc: name of first (usually input) file.
 file2.xyz: optional, name of second (usually output) file.
Options:
 -c  clear echo.
 -d  to decrypt and write to a new file.
 -ds to decrypt and write to the screen.
 -e  to encrypt and write to a new file.
 -eo to encrypt and overlay same file.
 -ek to encrypt keyboard input.
 -f  to pause for data floppy disk.
 -h  to print this usage help and exit.
 -l=nn to change screen output line count.
EOF
}

# check_help <path of the binary>: -h gives status 1, the banner with that
# path, the usage text on standard error, and nothing on standard output.
check_help() {
  local binary=$1 status=0
  "$binary" -h >"$tmp/help.out" 2>"$tmp/help.err" </dev/null || status=$?
  [[ $status -eq 1 ]] || fail "$binary -h: exit status $status, expected 1"
  [[ ! -s $tmp/help.out ]] || fail "$binary -h wrote to standard output"
  { printf '%s: Quillane, V:%s (https://quillane.org)\n' "$binary" "$version"; usage_text; } \
    >"$tmp/help.expected"
  diff -u "$tmp/help.expected" "$tmp/help.err" >&2 || fail "$binary -h: unexpected text"
}

# 1. Build and install into a temporary prefix.
cmake --build "$build" --target quillane >/dev/null || fail "build"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
ok "installed into a temporary prefix"

# 2. The installed binary.
[[ -x $prefix/bin/quillane ]] || fail "bin/quillane not installed"
check_help "$prefix/bin/quillane"
ok "installed binary: -h gives status 1, banner and usage"

# 3. Manual page and completion.
page=$prefix/share/man/man1/quillane.1
completion=$prefix/share/bash-completion/completions/quillane
[[ -f $page ]] || fail "share/man/man1/quillane.1 not installed"
[[ -f $completion ]] || fail "share/bash-completion/completions/quillane not installed"
[[ -f $prefix/share/doc/quillane/SECURITY.md ]] || fail "share/doc/quillane/SECURITY.md not installed"
if [[ -n $source_dir ]]; then
  cmp -s "$page" "$source_dir/docs/quillane.1" || fail "installed page differs from docs/quillane.1"
fi
if command -v mandoc >/dev/null; then
  mandoc -Tlint -Wall "$page" >&2 || fail "mandoc -Tlint reports problems in the manual page"
  linter=mandoc
else
  groff -t -man -ww -z "$page" 2>"$tmp/groff.err" || fail "groff failed on the manual page"
  [[ ! -s $tmp/groff.err ]] || { cat "$tmp/groff.err" >&2; fail "groff warns about the manual page"; }
  linter=groff
fi
offered=$(bash --norc --noprofile -c '
  source "$1" || exit 1
  complete -p quillane >/dev/null || exit 1
  COMP_LINE="quillane -e"; COMP_POINT=${#COMP_LINE}
  COMP_WORDS=(quillane -e); COMP_CWORD=1
  _quillane 2>/dev/null
  printf "%s " "${COMPREPLY[@]}"' _ "$completion") || fail "the completion does not load"
[[ $offered == "-e -eo -ek " ]] || fail "the completion offers '$offered' for -e"
ok "manual page (lint: $linter) and completion in place"

# 4. The Debian package.
debdir=$tmp/deb
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$debdir" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$debdir"/quillane_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no quillane_*.deb"
deb=${debs[0]}
[[ $(dpkg-deb -f "$deb" Package) == quillane ]] || fail "package name is not quillane"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
[[ $(dpkg-deb -f "$deb" Section) == utils ]] || fail "package section is not utils"
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "package does not depend on libc6"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "package has no maintainer"
dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/files"
for file in ./usr/bin/quillane ./usr/share/man/man1/quillane.1 \
            ./usr/share/bash-completion/completions/quillane \
            ./usr/share/doc/quillane/SECURITY.md; do
  grep -qxF "$file" "$tmp/files" || fail "package lacks $file"
done
if grep -vE '^\./(usr/?|usr/share/?|usr/(bin|share/(man|bash-completion|doc))(/.*)?)?$' "$tmp/files" >&2; then
  fail "package holds files outside bin, man, completion and doc"
fi
ok "$(basename "$deb"): quillane $version, depends: $(dpkg-deb -f "$deb" Depends)"

# 5. Install the package itself, on CI machines only (as root).
if [[ $(id -u) -eq 0 && -n ${CI:-} ]]; then
  if dpkg-query -W -f='${Status}' quillane 2>/dev/null | grep -q 'install ok installed'; then
    ok "dpkg -i skipped: a quillane package is already installed"
  else
    dpkg -i "$deb" >/dev/null || fail "dpkg -i"
    trap 'dpkg -r quillane >/dev/null 2>&1; rm -rf "$tmp"' EXIT
    check_help /usr/bin/quillane
    [[ -f /usr/share/man/man1/quillane.1 ]] || fail "dpkg -i did not install the manual page"
    dpkg -r quillane >/dev/null || fail "dpkg -r"
    trap 'rm -rf "$tmp"' EXIT
    [[ ! -e /usr/bin/quillane ]] || fail "dpkg -r left /usr/bin/quillane behind"
    ok "dpkg -i, /usr/bin/quillane -h, dpkg -r"
  fi
fi
echo "check-install: all checks passed"
