#!/usr/bin/env bash
# Installs what building (build), testing (test, the default) or measuring
# (bench: bench/run.sh) needs and is missing, with apt-get, quietly; installs
# nothing when everything is there. Without root it only names what is missing
# and fails.
#   tools/deps.sh [build|test|bench]
set -euo pipefail

build_packages=(cmake ninja-build g++)
test_packages=("${build_packages[@]}" clang libclang-rt-14-dev googletest libgtest-dev
               libgmock-dev libbenchmark-dev libssl-dev openssl python3 python3-pexpect gdb
               util-linux mandoc dpkg-dev file xxd valgrind e2fsprogs btrfs-progs xfsprogs
               clang-format-14 shellcheck)
# A terminal emulator that the screen tests draw with where it is installed.
test_packages+=(python3-pyte)
# The package checks: lintian on the .deb, man for the manual page's layout; the
# shells whose completions are tested.
test_packages+=(lintian man-db zsh fish)
# gnupg, age and ccrypt: the other tools bench/run.sh measures beside quillane.
bench_packages=("${build_packages[@]}" libbenchmark-dev libssl-dev openssl hyperfine strace
                gnuplot-nox time util-linux gnupg age ccrypt)

case "${1:-test}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  bench) packages=("${bench_packages[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

command -v dpkg-query >/dev/null || exit 0  # not Debian: the build says what is missing
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]} (run this as root, or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
