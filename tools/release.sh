#!/usr/bin/env bash
# Makes a release: a static, stripped x86-64 Linux binary (a static PIE: it needs
# nothing from the system but the kernel), the source tarball, and SHA256SUMS for
# both, in build-release/dist/ (the binary as quillane).
#
#   tools/release.sh [--verify]
#
# The build is reproducible: no path of the source or build directory, no build
# id, no time and no archive member date enters the binary (-ffile-prefix-map,
# --build-id=none, deterministic ar). Nor does the builder enter the tarball: its
# members are in name order, owned by 0:0 with no names, with modes 0644 and 0755
# (0755 for directories and for what is executable) whatever the umask, dated
# SOURCE_DATE_EPOCH (the last commit's time unless set), and gzip keeps no name
# or time. In a git checkout both are made from the files git tracks, as they are
# in the working tree, copied apart: an untracked file (a scratch file, a secret)
# never enters the tarball; elsewhere (an unpacked tarball) from all files but
# build directories, .git and Python caches.
# --verify unpacks the tarball in another directory and runs this script there,
# as another user (nobody, when run as root) under umask 077, and fails unless
# it makes the same binary and the same tarball, byte for byte.
#
# Needs: g++ with the static libraries of glibc and libstdc++ (libc6-dev,
# libstdc++-12-dev), cmake, ninja, strip (binutils), file, sha256sum, GNU tar,
# gzip; setpriv (util-linux) for --verify as root.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd -P)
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
# A git checkout when this directory is the top of one (an unpacked tarball
# may lie inside another repository, whose files are not its own).
in_git=0
[[ $(git rev-parse --show-toplevel 2>/dev/null) == "$source_dir" ]] && in_git=1
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  ((in_git)) || fail "set SOURCE_DATE_EPOCH"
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

# The tree the release is made from, copied apart under the tarball's top
# directory: in a git checkout the tracked files, those deleted in the working
# tree left out; elsewhere all files but build directories, .git and Python
# caches.
top_name=quillane-$version-Source
tree=$scratch/$top_name
mkdir -p "$tree"
if ((in_git)) && [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release: note: the working tree has changes; they go into the tarball and the binary" >&2
fi
if ((in_git)); then
  git ls-files -z | while IFS= read -r -d '' file; do
    [[ -e $file || -L $file ]] && printf '%s\0' "$file"
  done
else
  find . \( \( -type d \( -name 'build*' -o -name __pycache__ \) \) -o -name .git \) -prune -o \
       \( -type f -o -type l \) -printf '%P\0'
fi | tar --null --no-recursion -T - -cf - | tar -xf - -C "$tree" || fail "copying the source files"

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

tarball=$top_name.tar.gz
# Every member and its metadata from the list and the options alone: names sorted
# bytewise, hard links stored as files, owner and group 0 without names, read and
# write bits as a umask of 022 gives them and execute bits where any is set, one
# date; gzip -n leaves out the name and time of its input.
(cd "$scratch" && find "$top_name" -print0 | LC_ALL=C sort -z |
  tar --null --no-recursion -T - -cf - --format=gnu --hard-dereference \
      --owner=0 --group=0 --numeric-owner --mode='u+rw,go-w,a+rX' \
      --mtime="@$SOURCE_DATE_EPOCH") | gzip -9n >"$dist/$tarball" || fail "making $tarball"
if ((in_git)); then
  # The tarball holds the tracked files, no more and no fewer.
  diff -u <(cd "$tree" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort) \
          <(tar -tzf "$dist/$tarball" | sed -n "s|^$top_name/\(.*[^/]\)\$|\1|p" |
            LC_ALL=C sort) >&2 || fail "the tarball does not hold exactly the tracked files"
fi

(cd "$dist" && sha256sum "$name" "$tarball" >SHA256SUMS)
echo "release: $description"
sed 's/^/release: /' "$dist/SHA256SUMS"

if ((verify)); then
  # The same release from the tarball, unpacked where no path is like the first,
  # by another user and under another umask: a file mode, an owner or a path that
  # entered either output shows as a difference.
  other=$(mktemp -d "${TMPDIR:-/tmp}/quillane-verify.XXXXXX")
  trap 'rm -rf "$scratch" "$other"' EXIT
  cp "$dist/$tarball" "$other/"
  if [[ $(id -u) -eq 0 ]]; then
    chown -R 65534:65534 "$other"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
    who="user 65534"
  else
    as=()
    who="the same user (only root can run it as another)"
  fi
  echo "release: again from $tarball in $other, as $who under umask 077:"
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  HOME=$other "${as[@]}" bash -c 'umask 077 && cd "$1" && tar -xzf "$2" &&
                                  cd "$3" && tools/release.sh' _ "$other" "$tarball" "$top_name" \
    2>&1 | sed 's/^/  /'
  ((PIPESTATUS[0] == 0)) || fail "the release from the unpacked tarball failed"
  again=$other/$top_name/build-release/dist
  cmp "$dist/$name" "$again/$name" || fail "two builds of the binary differ"
  cmp "$dist/$tarball" "$again/$tarball" || fail "the two tarballs differ"
  cmp "$dist/SHA256SUMS" "$again/SHA256SUMS" || fail "the two SHA256SUMS differ"
  echo "release: the same binary and tarball, byte for byte"
fi
