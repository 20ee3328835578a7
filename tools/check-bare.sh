#!/usr/bin/env bash
# Checks the build on a bare machine, where only a C++ compiler, CMake and Ninja
# are present: configures with every package the tests, benchmarks and fuzz
# targets look for hidden from CMake, builds, and runs the binary with -h. The
# configure step must say that the tests and the benchmarks are skipped, and -h
# must give the usage text and status 1.
#   tools/check-bare.sh [BUILD_DIR]     (default build-bare)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bare}
fail() { printf 'check-bare: FAIL: %s\n' "$*" >&2; exit 1; }

hidden=()
for package in GTest benchmark OpenSSL Python3; do
  hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
done
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLANE_WERROR=ON "${hidden[@]}" \
  >"$build.log" 2>&1 || { cat "$build.log" >&2; fail "configure"; }
mv "$build.log" "$build/configure.log"
grep -E '^-- (Tests|Benchmarks) skipped' "$build/configure.log" | sed 's/^/check-bare: /'
grep -q '^-- Tests skipped: GTest, OpenSSL, Python3 not found' "$build/configure.log" ||
  fail "configure does not say that the tests are skipped"
grep -q '^-- Benchmarks skipped: benchmark, OpenSSL not found' "$build/configure.log" ||
  fail "configure does not say that the benchmarks are skipped"
cmake --build "$build" >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; fail "build"; }

status=0
"$build/quillane" -h >"$build/help.out" 2>"$build/help.err" </dev/null || status=$?
[[ $status -eq 1 ]] || fail "quillane -h: exit status $status, expected 1"
[[ ! -s $build/help.out ]] || fail "quillane -h wrote to standard output"
grep -q '^Usage summary: quillane \[options\] file1.abc \[file2.xyz\] \[options\]$' "$build/help.err" ||
  fail "quillane -h did not print the usage text"
echo "check-bare: built without the test tools; quillane -h: usage text, status 1"
