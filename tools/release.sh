#!/usr/bin/env bash
# Makes a release: a static, stripped x86-64 Linux binary (a static PIE: it needs
# nothing from the system but the kernel), the source tarball CPack makes, and
# SHA256SUMS for both, in build-release/dist/ (the binary as quillane).
#
#   tools/release.sh [--verify]
#
# The build is reproducible: no path of the source or build directory, no build
# id, no time and no archive member date enters the binary (-ffile-prefix-map,
# --build-id=none, deterministic ar), and the tarball's dates are
# SOURCE_DATE_EPOCH (the last commit's time unless set). In a git checkout both
# are made from the files git tracks, as they are in the working tree, copied
# apart: an untracked file (a scratch file, a secret) never enters the tarball.
# --verify builds the binary a second time, from the unpacked source tarball in
# another directory, and fails unless the two are the same bytes.
#
# Needs: g++ with the static libraries of glibc and libstdc++ (libc6-dev,
# libstdc++-12-dev), cmake, ninja, strip (binutils), file, sha256sum, tar.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
fail() { printf 'release: FAIL: %s\n' "$*" >&2; exit 1; }

verify=0
case ${1:-} in
  '') ;;
  --verify) verify=1 ;;
  *) echo "usage: $0 [--verify]" >&2; exit 2 ;;
esac
[[ $(uname -sm) == 'Linux x86_64' ]] || fail "the release binary is built on x86-64 Linux only"
version=$(sed -n 's/^project(quillane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no version in CMakeLists.txt"
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || fail "set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH
top=$source_dir/build-release
dist=$top/dist
name=quillane  # x86-64 Linux; a user runs it under this name, which its messages show
rm -rf "$top"
mkdir -p "$dist"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillane-release.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The tree the release is made from: in a git checkout the tracked files (those
# deleted in the working tree left out), elsewhere (an unpacked tarball) all.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
    echo "release: note: the working tree has changes; they go into the tarball and the binary" >&2
  fi
  tree=$scratch/quillane-$version
  mkdir -p "$tree"
  git ls-files -z | while IFS= read -r -d '' file; do
    [[ -e $file || -L $file ]] && printf '%s\0' "$file"
  done | tar --null --no-recursion -T - -cf - | tar -xf - -C "$tree" ||
    fail "copying the tracked files"
else
  tree=$source_dir
fi

# build_static <source dir> <build dir> <binary out>
build_static() {
  local src=$1 build=$2 out=$3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
        -DQUILLANE_STATIC=ON -DQUILLANE_TESTS=OFF -DQUILLANE_BENCH=OFF -DQUILLANE_WERROR=ON \
        "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$src=. -ffile-prefix-map=$build=build" \
        "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--build-id=none" \
        "-DCMAKE_CXX_ARCHIVE_CREATE=<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>" \
        "-DCMAKE_CXX_ARCHIVE_APPEND=<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>" \
        "-DCMAKE_CXX_ARCHIVE_FINISH=<CMAKE_RANLIB> -D <TARGET>" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; fail "configure $build"; }
  cmake --build "$build" --target quillane >"$build.build.log" 2>&1 ||
    { cat "$build.build.log" >&2; fail "build $build"; }
  # Plain strip keeps the compilers' .comment and the .note sections no loader reads.
  strip --strip-all --remove-section=.comment --remove-section=.note -o "$out" "$build/quillane" ||
    fail "strip"
}

build_static "$tree" "$top/build" "$dist/$name"
description=$(file -b "$dist/$name")
[[ $description == *'x86-64'* && $description == *'static-pie linked'* &&
   $description == *', stripped'* ]] || fail "not a static, stripped x86-64 binary: $description"

cpack --config "$top/build/CPackSourceConfig.cmake" -B "$top/source" >"$top/cpack.log" 2>&1 ||
  { cat "$top/cpack.log" >&2; fail "cpack source tarball"; }
tarball=quillane-$version-Source.tar.gz
cp "$top/source/$tarball" "$dist/"
if [[ $tree != "$source_dir" ]]; then
  # The tarball holds the tracked files, no more and no fewer.
  diff -u <(cd "$tree" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort) \
          <(tar -tzf "$dist/$tarball" | sed -n "s|^quillane-$version-Source/\(.*[^/]\)\$|\1|p" |
            LC_ALL=C sort) >&2 || fail "the tarball does not hold exactly the tracked files"
fi

(cd "$dist" && sha256sum "$name" "$tarball" >SHA256SUMS)
echo "release: $description"
sed 's/^/release: /' "$dist/SHA256SUMS"

if ((verify)); then
  # The same binary from the tarball, unpacked where no path is like the first.
  other=$scratch/verify
  mkdir "$other"
  tar -xzf "$dist/$tarball" -C "$other"
  build_static "$other/quillane-$version-Source" "$other/elsewhere" "$other/$name"
  if ! cmp "$dist/$name" "$other/$name"; then
    fail "two builds in different directories differ"
  fi
  echo "release: rebuilt from $tarball in $other: the same bytes"
fi
