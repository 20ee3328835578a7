#!/usr/bin/env bash
# Line coverage by the unit tests: builds with GCC's --coverage in build-coverage/
# (COVERAGE_BUILD=DIR picks another), runs the unit tests alone (not the stages
# that run the built binary: end-to-end, reliability, layering; nor the replay of
# the fuzz seeds), and prints each line of the given sources that no unit test
# reached, as file:line: text, then a summary line per file. A failing unit test fails the script; lines not reached
# do not. Counts start from zero at every run.
#   tools/coverage.sh [SOURCE...]   (default: src/io and src/driver/passes.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${COVERAGE_BUILD:-build-coverage}
jobs=${COVERAGE_JOBS:-$(nproc)}
sources=("$@")
if ((${#sources[@]} == 0)); then
  sources=(src/io/*.cpp src/io/*.h src/driver/passes.cpp)
fi
for s in "${sources[@]}"; do
  [[ -f $s ]] || { echo "coverage.sh: no source $s" >&2; exit 2; }
done
command -v gcov >/dev/null || { echo "coverage.sh: gcov (GCC) is needed" >&2; exit 2; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ \
      -DQUILLANE_BENCH=OFF -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage \
      >/dev/null
build=$(cd "$build" && pwd)
find "$build" -name '*.gcda' -delete
cmake --build "$build" -j "$jobs" >"$build/coverage-build.log" ||
  { cat "$build/coverage-build.log" >&2; exit 1; }
ctest --test-dir "$build" -j "$jobs" -LE 'e2e|reliability|layering|fuzz_replay' --output-on-failure \
  >"$build/coverage-ctest.log" || { cat "$build/coverage-ctest.log" >&2; exit 1; }

# gcov's JSON for every object that ran; a header included by several objects is
# reached when any of them reached the line. Sources are named through their
# links in the include roots, so every path is resolved before it is compared.
mapfile -t counts < <(find "$build" -name '*.gcda' -print)
gcov --json-format --stdout "${counts[@]}" 2>/dev/null >"$build/coverage.json"
python3 - "$PWD" "$build/coverage.json" "${sources[@]}" <<'EOF'
import json
import os
import sys

top = sys.argv[1]
wanted = {os.path.realpath(os.path.join(top, s)): s for s in sys.argv[3:]}
reached = {path: {} for path in wanted}  # line -> reached by some object
for document in open(sys.argv[2], encoding="utf-8"):
    if not document.strip():
        continue
    data = json.loads(document)
    cwd = data.get("current_working_directory", top)
    for record in data["files"]:
        path = os.path.realpath(os.path.join(cwd, record["file"]))
        if path not in wanted:
            continue
        lines = reached[path]
        for line in record["lines"]:
            n = line["line_number"]
            lines[n] = lines.get(n, False) or line["count"] > 0

for path, name in wanted.items():
    lines = reached[path]
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    missed = sorted(n for n, hit in lines.items() if not hit)
    for n in missed:
        print(f"{name}:{n}: {text[n - 1].strip()}")
    total = len(lines)
    if total == 0:
        print(f"== {name}: no lines with code")
    else:
        print(f"== {name}: {total - len(missed)} of {total} lines reached, {len(missed)} not")
EOF
