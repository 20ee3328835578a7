"""Every C++ source in the tree is built, and every header of src/ is offered by
some library. The CMakeLists.txt files list their sources by name, so a file added
or renamed without its line would otherwise be left out without a word (a test
file the most quietly of all: its tests would simply never run).

    sources_built.py <source dir> <build dir>

Reads the build's compile_commands.json and its include roots (build/include)."""

import json
import os
import sys

# Compiled by the layering cases themselves, not by the build.
NOT_BUILT = {os.path.join("tests", "layering", "empty.cpp")}
# Built only when the build asks for them (QUILLANE_FUZZ, QUILLANE_BENCH).
OPTIONAL_FOLDERS = ("fuzz", "bench")


def sources(root, folder, suffix):
    for parent, _, names in os.walk(os.path.join(root, folder)):
        for name in sorted(names):
            if name.endswith(suffix):
                yield os.path.relpath(os.path.join(parent, name), root)


def main():
    source_dir, build_dir = (os.path.realpath(p) for p in sys.argv[1:3])
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        compiled = {os.path.relpath(os.path.realpath(os.path.join(e["directory"], e["file"])),
                                    source_dir)
                    for e in json.load(f)}
    problems = []
    for folder in ("src", "tests") + OPTIONAL_FOLDERS:
        wanted = [s for s in sources(source_dir, folder, ".cpp") if s not in NOT_BUILT]
        if folder in OPTIONAL_FOLDERS and not any(s in compiled for s in wanted):
            continue  # not part of this build
        problems += ["not built (list it in its CMakeLists.txt): " + s
                     for s in wanted if s not in compiled]

    roots = os.path.join(build_dir, "include")
    offered = set()
    for library in os.listdir(roots):
        for parent, _, names in os.walk(os.path.join(roots, library)):
            offered.update(os.path.relpath(os.path.join(parent, n), os.path.join(roots, library))
                           for n in names)
    for header in sources(source_dir, "src", ".h"):
        if os.path.relpath(header, "src") not in offered:
            problems.append("offered by no library (add it to quillane_headers): " + header)

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
