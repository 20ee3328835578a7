#!/usr/bin/env bash
# Checks what a user installs: the install rules, the manual page, the
# completions for bash, zsh and fish, and the Debian package, from a configured
# build directory.
#
#   tools/check-install.sh <build-dir>
#
# 1. builds (all) and installs into a temporary prefix;
# 2. runs the installed binary with -h (status 1, banner, usage text, nothing on
#    standard output);
# 3. checks that the manual page (gzipped, reproducibly), the completions, the
#    copyright file and the changelog are where they belong, that each
#    completion loads in its shell and offers the options (zsh and fish: where
#    installed), and lints the page (mandoc if present, else groff);
# 4. builds the DEB with cpack and checks its name, version, dependencies and
#    files (the zsh completion where Debian's zsh reads it), the hardening of
#    its binary (PIE, full RELRO, stack protector, fortified calls, no .comment
#    or .note section), and runs lintian on it, which must report no error and
#    no warning;
# 5. as root with CI set, installs the package with dpkg -i, runs
#    /usr/bin/quillane -h, finds the manual page with man, has bash, zsh and
#    fish find the completions where they look for them, and removes the
#    package again (skipped when a quillane package is already installed, which
#    it would replace).
#
# Needs: cmake, dpkg-deb (dpkg), dpkg-shlibdeps and dpkg-parsechangelog
# (dpkg-dev) and file for the package's dependencies, readelf (binutils),
# lintian, gzip, mandoc or groff, bash; zsh and fish to load their completions.
# Exits non-zero on the first failure.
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
# All of it: the install rules also take the compressed manual page and changelog.
cmake --build "$build" >/dev/null || fail "build"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
ok "installed into a temporary prefix"

# 2. The installed binary.
[[ -x $prefix/bin/quillane ]] || fail "bin/quillane not installed"
check_help "$prefix/bin/quillane"
ok "installed binary: -h gives status 1, banner and usage"

# 3. Manual page, completions and documents.
page=$prefix/share/man/man1/quillane.1.gz
completion=$prefix/share/bash-completion/completions/quillane
zsh_completion=$prefix/share/zsh/site-functions/_quillane
fish_completion=$prefix/share/fish/vendor_completions.d/quillane.fish
doc=$prefix/share/doc/quillane
[[ -f $page ]] || fail "share/man/man1/quillane.1.gz not installed"
[[ -f $completion ]] || fail "share/bash-completion/completions/quillane not installed"
[[ -f $zsh_completion ]] || fail "share/zsh/site-functions/_quillane not installed"
[[ -f $fish_completion ]] || fail "share/fish/vendor_completions.d/quillane.fish not installed"
for file in SECURITY.md README.md format.md copyright changelog.gz; do
  [[ -f $doc/$file ]] || fail "share/doc/quillane/$file not installed"
done
# gzip -n: no file name (flag byte 0) and no time stamp (bytes 4 to 7) in the header.
for gz in "$page" "$doc/changelog.gz"; do
  [[ $(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n') == 0000000000 ]] ||
    fail "$gz keeps a name or a time stamp: not reproducible"
done
gzip -dc "$page" >"$tmp/quillane.1"
if [[ -n $source_dir ]]; then
  cmp -s "$tmp/quillane.1" "$source_dir/docs/quillane.1" ||
    fail "installed page differs from docs/quillane.1"
  cmp -s "$doc/format.md" "$source_dir/docs/format.md" || fail "format.md differs from docs/format.md"
  cmp -s "$zsh_completion" "$source_dir/completions/_quillane" ||
    fail "the zsh completion differs from completions/_quillane"
  cmp -s "$fish_completion" "$source_dir/completions/quillane.fish" ||
    fail "the fish completion differs from completions/quillane.fish"
  grep -qxF "Copyright: $(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")" "$doc/copyright" ||
    fail "the copyright file lacks the copyright line of LICENSE"
fi
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
  fail "the copyright file is not in the machine-readable format"
gzip -dc "$doc/changelog.gz" >"$tmp/changelog"
if command -v dpkg-parsechangelog >/dev/null; then
  [[ $(dpkg-parsechangelog -l "$tmp/changelog" -S Version) == "$version" ]] ||
    fail "changelog.gz does not start with version $version"
fi
page=$tmp/quillane.1
if command -v mandoc >/dev/null; then
  mandoc -Tlint -Wall "$page" >&2 || fail "mandoc -Tlint reports problems in the manual page"
  linter=mandoc
else
  groff -t -man -ww -z "$page" 2>"$tmp/groff.err" || fail "groff failed on the manual page"
  [[ ! -s $tmp/groff.err ]] || { cat "$tmp/groff.err" >&2; fail "groff warns about the manual page"; }
  linter=groff
fi
# Terminals of 80 columns and narrower: man must lay out every table without a
# warning ("table wider than line width"), and no line, an example's neither, may
# run past the width (in the C locale the page is ASCII: a byte is a column).
if command -v man >/dev/null; then
  for width in $(seq 64 80); do
    warnings=$(MANWIDTH=$width man -l "$page" 2>&1 >/dev/null) || fail "man -l failed"
    [[ -z $warnings ]] || { printf '%s\n' "$warnings" >&2; fail "man warns at $width columns"; }
    long=$(LC_ALL=C MANWIDTH=$width man -l "$page" 2>/dev/null | col -bx |
           awk -v width="$width" 'length > width') || fail "man -l failed"
    [[ -z $long ]] || { printf '%s\n' "$long" >&2; fail "lines wider than $width columns"; }
  done
fi
offered=$(bash --norc --noprofile -c '
  source "$1" || exit 1
  complete -p quillane >/dev/null || exit 1
  COMP_LINE="quillane -e"; COMP_POINT=${#COMP_LINE}
  COMP_WORDS=(quillane -e); COMP_CWORD=1
  _quillane 2>/dev/null
  printf "%s " "${COMPREPLY[@]}"' _ "$completion") || fail "the completion does not load"
[[ $offered == "-e -eo -ek " ]] || fail "the completion offers '$offered' for -e"

# zsh_takes <directory of _quillane, or nothing for zsh's own fpath>: whether
# zsh's completion system, started as a user starts it, completes quillane with
# _quillane (what it offers, the completion tests show).
zsh_takes() {
  # shellcheck disable=SC2016 # zsh expands its own arguments
  zsh -f -c '
    [[ -z $1 ]] || fpath=("$1" $fpath)
    autoload -Uz compinit && compinit -u -D && [[ ${_comps[quillane]} == _quillane ]]' \
    _ "$1" 2>/dev/null
}
# fish_offers <completion file or nothing>: what fish offers for "quillane -e".
fish_offers() {
  if [[ -n ${1:-} ]]; then
    # shellcheck disable=SC2016 # fish expands its own arguments
    fish --no-config -c 'source $argv[1]; complete -C "quillane -e"' "$1"
  else
    fish -c 'complete -C "quillane -e"'
  fi | cut -f1 | LC_ALL=C sort | tr '\n' ' '
}
shells=bash
if command -v zsh >/dev/null; then
  zsh_takes "$(dirname "$zsh_completion")" || fail "zsh does not take the installed _quillane"
  shells+=", zsh"
else
  echo "check-install: note: zsh is missing: its completion is installed, not loaded"
fi
if command -v fish >/dev/null; then
  offered=$(fish_offers "$fish_completion") || fail "the fish completion does not load"
  [[ $offered == "-e -ek -eo " ]] || fail "the fish completion offers '$offered' for -e"
  shells+=", fish"
else
  echo "check-install: note: fish is missing: its completion is installed, not loaded"
fi
ok "manual page (lint: $linter, no man warning at 64 to 80 columns) and completions in place ($shells)"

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
[[ $(dpkg-deb -f "$deb" Recommends) == bash-completion ]] || fail "package does not recommend bash-completion"
for file in ./usr/bin/quillane ./usr/share/man/man1/quillane.1.gz \
            ./usr/share/bash-completion/completions/quillane \
            ./usr/share/zsh/vendor-completions/_quillane \
            ./usr/share/fish/vendor_completions.d/quillane.fish \
            ./usr/share/doc/quillane/SECURITY.md ./usr/share/doc/quillane/format.md \
            ./usr/share/doc/quillane/copyright ./usr/share/doc/quillane/changelog.gz; do
  grep -qxF "$file" "$tmp/files" || fail "package lacks $file"
done
if grep -vE '^\./(usr/?|usr/share/?|usr/share/zsh/?|usr/(bin|share/(man|bash-completion|zsh/vendor-completions|fish|doc))(/.*)?)?$' \
     "$tmp/files" >&2; then
  fail "package holds files outside bin, man, the completions and doc"
fi
ok "$(basename "$deb"): quillane $version, depends: $(dpkg-deb -f "$deb" Depends)"

# The packaged binary's hardening, read from its headers.
dpkg-deb -x "$deb" "$tmp/unpacked"
binary=$tmp/unpacked/usr/bin/quillane
# Read into files first: grep -q leaves at the first match, and under pipefail the
# writer it cut off (SIGPIPE) would fail the check.
readelf -hdlSW "$binary" >"$tmp/headers" || fail "readelf cannot read the packaged binary"
readelf -sW --dyn-syms "$binary" >"$tmp/symbols" || fail "readelf cannot read the symbols"
grep -q 'Type: *DYN' "$tmp/headers" || fail "the packaged binary is not position-independent"
grep -q 'FLAGS_1.*PIE' "$tmp/headers" || fail "the packaged binary is not a PIE"
grep -q 'BIND_NOW' "$tmp/headers" || fail "the packaged binary binds lazily (no full RELRO)"
grep -q 'GNU_RELRO' "$tmp/headers" || fail "the packaged binary has no RELRO segment"
grep -q '__stack_chk_fail' "$tmp/symbols" || fail "no stack protector in the binary"
grep -qE '__[a-z_]+_chk@' "$tmp/symbols" || fail "no fortified libc call in the binary"
if grep -qE '\] \.(comment|note) ' "$tmp/headers"; then
  fail "the packaged binary keeps a .comment or .note section"
fi
ok "packaged binary: PIE, full RELRO, stack protector, fortified calls, no unneeded section"

command -v lintian >/dev/null || fail "lintian is missing (tools/deps.sh test installs it)"
echo "check-install: lintian --fail-on error,warning --display-info $(basename "$deb"):"
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$tmp/lintian.out" 2>&1 || lintian_status=$?
sed 's/^/  /' "$tmp/lintian.out"
[[ -s $tmp/lintian.out ]] || echo "  (no tags)"
[[ $lintian_status -eq 0 ]] || fail "lintian reports an error or a warning"
ok "lintian: no error, no warning"

# 5. Install the package itself, on CI machines only (as root).
if [[ $(id -u) -eq 0 && -n ${CI:-} ]]; then
  if dpkg-query -W -f='${Status}' quillane 2>/dev/null | grep -q 'install ok installed'; then
    ok "dpkg -i skipped: a quillane package is already installed"
  else
    dpkg -i "$deb" >/dev/null || fail "dpkg -i"
    trap 'dpkg -r quillane >/dev/null 2>&1; rm -rf "$tmp"' EXIT
    check_help /usr/bin/quillane
    [[ -f /usr/share/man/man1/quillane.1.gz ]] || fail "dpkg -i did not install the manual page"
    if command -v man >/dev/null; then
      [[ $(man -w quillane) == /usr/share/man/man1/quillane.1.gz ]] || fail "man does not find quillane(1)"
      MANPAGER=cat MANWIDTH=80 man quillane >"$tmp/man.out" 2>/dev/null || fail "man quillane failed"
      grep -q 'encrypt and decrypt files' "$tmp/man.out" || fail "man quillane does not show the page"
    fi
    bash --norc --noprofile -c 'source /usr/share/bash-completion/completions/quillane &&
      complete -p quillane' >/dev/null || fail "the installed completion does not load"
    # zsh and fish as installed, with the places they look in by themselves.
    if command -v zsh >/dev/null; then
      zsh_takes '' || fail "zsh does not find the packaged _quillane in its fpath"
    fi
    if command -v fish >/dev/null; then
      offered=$(fish_offers) || fail "fish fails on the packaged completion"
      [[ $offered == "-e -ek -eo " ]] || fail "fish does not find the packaged completion ('$offered')"
    fi
    dpkg -r quillane >/dev/null || fail "dpkg -r"
    trap 'rm -rf "$tmp"' EXIT
    [[ ! -e /usr/bin/quillane ]] || fail "dpkg -r left /usr/bin/quillane behind"
    ok "dpkg -i, /usr/bin/quillane -h, man quillane, completions ($shells), dpkg -r"
  fi
fi
echo "check-install: all checks passed"
