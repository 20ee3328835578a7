#!/usr/bin/env bash
# Builds and runs every test: first the format of the C++ sources and shellcheck
# over the scripts (tools/lint.sh), then a Release build with warnings as errors
# (GCC), its unit and end-to-end tests, the same without the Linux-only system
# calls, then the same tests built under AddressSanitizer and
# UndefinedBehaviorSanitizer (Clang), and the fuzz targets for a short while.
# The benchmarks are built, not run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh test
jobs=${JOBS:-$(nproc)}  # JOBS=n: fewer on a shared machine
# Every configure below sets QUILLANE_REQUIRE_TEST_TOOLS: a missing test library
# is an error here, not a part skipped.

# Formatting and the scripts first: they take a second and fail the run early.
tools/lint.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLANE_WERROR=ON \
      -DQUILLANE_REQUIRE_TEST_TOOLS=ON -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# What a user installs, and the README's recipe for reading a file without this tool.
tools/check-install.sh build
for n in 1 8 13 4100; do
  head -c "$n" /dev/urandom >build/interop.txt
  build/quillane -e -p'an interop pass-phrase, long enough' build/interop.txt build/interop.qln \
    </dev/null 2>/dev/null
  tools/interop.sh build/interop.qln 'an interop pass-phrase, long enough' build/interop.txt
done

# A bare machine: the tool alone builds where none of the test tools is found. The
# release: a static binary and the source tarball, made twice (the second time
# from the unpacked tarball, elsewhere, by another user under umask 077) to the
# same bytes; the binary through the end-to-end tests of the command line, the
# key dialogue and the files.
tools/check-bare.sh
tools/release.sh --verify
# One after another: a job started with & in a script ignores SIGINT, which the
# interrupt tests send.
for area in cmdline key files; do
  QUILLANE_BIN="$PWD/build-release/dist/quillane" python3 "tests/e2e/test_$area.py"
done

# The fallbacks of the calls outside POSIX, proven where the tests run: the same
# sources with every Linux-only call switched off, through the unit, end-to-end
# and file-system tests, the tests of names (where the locks and the standard
# streams by name take their fallbacks) and of small stacks (where the top of the
# stack is found without the program's path).
cmake -S . -B build-portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLANE_WERROR=ON \
      -DQUILLANE_REQUIRE_TEST_TOOLS=ON \
      -DQUILLANE_LINUX_EXTENSIONS=OFF -DQUILLANE_BENCH=OFF -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build-portable -j "$jobs"
ctest --test-dir build-portable --output-on-failure -j "$jobs" -LE 'reliability|large'
ctest --test-dir build-portable --output-on-failure -R '^reliability_(filesystems|names|surroundings)$'

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLANE_WERROR=ON \
      -DQUILLANE_REQUIRE_TEST_TOOLS=ON \
      -DQUILLANE_SANITIZE=ON -DQUILLANE_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# The passes' writer and worker threads under ThreadSanitizer (clang): their unit
# tests, and the binary on files large enough to start threads.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLANE_WERROR=ON \
      -DQUILLANE_SANITIZE_THREAD=ON -DQUILLANE_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-tsan -j "$jobs" --target quillane quillane_driver_tests
build-tsan/tests/driver/quillane_driver_tests --gtest_filter='Passes.*:Passes/*:StartUp.*:StartUp/*' --gtest_brief=1
for n in 1048576 3145741; do
  head -c "$n" /dev/urandom >build-tsan/tsan.txt
  TSAN_OPTIONS=halt_on_error=1 build-tsan/quillane -e build-tsan/tsan.txt build-tsan/tsan.qln \
    -kthreads1 </dev/null 2>/dev/null
  TSAN_OPTIONS=halt_on_error=1 build-tsan/quillane -d build-tsan/tsan.qln build-tsan/tsan.back \
    -kthreads1 </dev/null 2>/dev/null
  cmp build-tsan/tsan.txt build-tsan/tsan.back
done

# The fuzz targets (clang, libFuzzer with ASan and UBSan), each for a short while
# from its committed seed corpus; a crash or a broken check fails the run.
tools/fuzz.sh "${FUZZ_SECONDS:-30}"
