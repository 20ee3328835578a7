#!/usr/bin/env bash
# Installs what building (build) or testing (test, the default) needs and is
# missing, with apt-get, quietly; installs nothing when everything is there.
# Without root it only names what is missing and fails.
#   tools/deps.sh [build|test]
set -euo pipefail

build_packages=(cmake ninja-build g++)
test_packages=("${build_packages[@]}" clang libclang-rt-14-dev googletest libgtest-dev
               libgmock-dev libbenchmark-dev libssl-dev openssl python3 python3-pexpect gdb
               util-linux mandoc dpkg-dev file xxd valgrind e2fsprogs btrfs-progs)
# The package checks: lintian on the .deb, man for the manual page's layout.
test_packages+=(lintian man-db)

case "${1:-test}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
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
