"""The files of src/ include and call one another in one direction only: no
circle, and no library that calls what it does not link.

    file_graph.py <source dir> <build dir> <library>=<linked>[,<linked>...] ...
    file_graph.py --self-test

A file and the header of the same name are one unit. A unit depends on another
when it includes one of the other's files, or when an object compiled from it
uses a symbol that the other's object defines (the build's symbol tables, read
with nm: undefined against defined). A source that defines what a header
declares (blowfish_table.cpp the table of blowfish.h) implements that header
rather than depending on it. Those dependencies must form no circle: not
between files, and not between the folders below src/ (a folder that calls up
into another that calls it is a circle too). Each library given may use only the
symbols of the libraries it links, directly or through them; the platform's
calls (namespace platform) belong to quillane_platform_api, whichever
implementation defines them.

Reads the build's compile_commands.json for the objects and what they were built
from; a build that compiled none of the libraries named fails rather than
passing."""

import json
import os
import re
import shlex
import subprocess
import sys

PLATFORM_API = "quillane_platform_api"
EXECUTABLES = {"quillane"}  # main.cpp: main() and nothing else
# Mangled names in namespace platform, but not its implementation's own.
PLATFORM_CALL = re.compile(r"^_ZN(K)?8platform(?!5posix)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
STRONG = set("TDBRGSC")  # defined here, once: not weak, not a common copy of an inline


def unit_of(path):
    """A.cpp and A.h are one unit, named by the path without its extension."""
    return os.path.splitext(path)[0]


def folder_of(unit):
    parts = unit.split("/")
    return parts[1] if len(parts) > 2 else unit


def cycles(edges):
    """The strongly connected components with more than one node (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    nodes = sorted(set(edges) | {b for targets in edges.values() for b in targets})

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in nodes:
        if v not in index:
            visit(v)
    return found


def circles(what, why):
    """One problem for each circle of the edges that why holds: (a, b) -> names."""
    edges = {}
    for a, b in why:
        edges.setdefault(a, set()).add(b)
    found = []
    for component in cycles(edges):
        ties = ["  %s -> %s: %s" % (a, b, ", ".join(sorted(why[(a, b)])))
                for a in component for b in component if (a, b) in why]
        found.append("%s in a circle: %s\n%s" % (what, " ".join(component), "\n".join(ties)))
    return found


def closure(links, library):
    seen, todo = set(), [library]
    while todo:
        for linked in links.get(todo.pop(), ()):
            if linked not in seen:
                seen.add(linked)
                todo.append(linked)
    return seen


def base_name(symbol):
    """The unqualified name of a demangled symbol: "ns::f(int)" gives "f"."""
    return symbol.split("(")[0].split("::")[-1]


def check(includes, declared, objects, links):
    """includes: [(unit, header)] with header a path below src/; declared: header ->
    its text without comments; objects: [(library, unit, defined, used)]; links:
    library -> [linked]. Returns the problems found, one line each."""
    owner = {}  # symbol -> [(library, unit)]
    defined_by = {}  # unit -> base names of what its objects define
    for library, unit, defined, _ in objects:
        for symbol in defined:
            owner.setdefault(symbol, []).append((library, unit))
            defined_by.setdefault(unit, set()).add(base_name(demangle(symbol)))

    why = {}  # (unit, unit) -> names that tie them
    for unit, header in includes:
        target = unit_of(os.path.join("src", header))
        text = declared.get(header, "")
        implements = any(re.search(r"\b%s\b" % re.escape(name), text)
                         for name in defined_by.get(unit, ()))
        if target != unit and not implements:
            why.setdefault((unit, target), set()).add("#include " + header)

    problems = []
    for library, unit, _, used in objects:
        allowed = closure(links, library)
        for symbol in sorted(used):
            definers = owner.get(symbol, [])
            inside = [u for lib, u in definers if lib == library]
            if inside:  # a call between two files of one library
                target_library, target = library, inside[0]
            elif PLATFORM_CALL.match(symbol):
                target_library, target = PLATFORM_API, "src/platform/platform"
            elif definers:
                target_library, target = definers[0]
            else:
                continue  # the C and C++ libraries
            if target_library != library and target_library not in allowed:
                problems.append("%s (%s) uses %s of %s, which it does not link" %
                                (unit, library, demangle(symbol), target_library))
            if target != unit:
                why.setdefault((unit, target), set()).add(demangle(symbol))

    problems += circles("files", why)
    folder_why = {}
    for (a, b), names in why.items():
        if folder_of(a) != folder_of(b):
            folder_why.setdefault((folder_of(a), folder_of(b)), set()).add("%s -> %s" % (a, b))
    problems += circles("folders", folder_why)
    return problems


demangled = {}


def demangle(symbol):
    return demangled.get(symbol, symbol)


def read_includes(source_dir):
    """The includes of src/ that name a file of src/, and each header's text
    without its comments (what it declares)."""
    includes, declared = [], {}
    src = os.path.join(source_dir, "src")
    for parent, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(parent, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if name.endswith(".h"):
                declared[os.path.relpath(path, src)] = COMMENT.sub(" ", text)
            unit = unit_of(os.path.relpath(path, source_dir))
            includes += [(unit, h) for h in INCLUDE.findall(text)
                         if os.path.exists(os.path.join(src, h))]
    return includes, declared


def read_objects(source_dir, build_dir, libraries):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    objects, unchecked = [], set()
    for entry in commands:
        source = os.path.relpath(os.path.realpath(os.path.join(entry["directory"], entry["file"])),
                                 os.path.realpath(source_dir))
        words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        output = words[words.index("-o") + 1]
        library = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
        if not source.startswith("src/") or library is None or library[1] in EXECUTABLES:
            continue
        if library[1] not in libraries:
            unchecked.add((source, library[1]))
            continue
        listed = subprocess.run(["nm", "-P", os.path.join(entry["directory"], output)],
                                check=True, capture_output=True, text=True).stdout
        defined, used = set(), set()
        for line in listed.splitlines():
            fields = line.split()
            if len(fields) < 2:
                continue
            if fields[1] == "U":
                used.add(fields[0])
            elif fields[1] in STRONG:
                defined.add(fields[0])
        objects.append((library[1], unit_of(source), defined, used))
    symbols = sorted({s for o in objects for s in o[2] | o[3]})
    names = subprocess.run(["c++filt"], input="\n".join(symbols), check=True,
                           capture_output=True, text=True).stdout.splitlines()
    demangled.update(zip(symbols, names))
    return objects, unchecked


def self_test():
    """The checks find what they are for: a circle of calls, one of includes, a
    folder that calls up into its caller, a call to a library not linked; and a
    source that includes the header it implements depends on nothing by it."""
    links = {"lib_a": ["lib_b", PLATFORM_API], "lib_b": []}
    clean = [("lib_a", "src/a/one", {"one"}, {"two", "three", "_ZN8platform4callEv"}),
             ("lib_a", "src/a/two", {"two"}, {"three"}),
             ("lib_b", "src/b/three", {"three"}, {"printf"})]
    implemented = [("src/b/three", "b/four.h"), ("src/b/four", "b/three.h")]
    declares = {"b/four.h": "void three();", "b/three.h": ""}
    cases = [
        ("clean", [], clean, links, []),
        ("a header implemented", implemented, clean, links, []),
        ("calls round", [], clean[:1] + [("lib_a", "src/a/two", {"two"}, {"one"})] + clean[2:],
         links, ["files in a circle: src/a/one src/a/two"]),
        ("includes round", implemented, clean[:2], links,
         ["files in a circle: src/b/four src/b/three"]),
        ("a folder calls up", [], clean[:2] + [("lib_b", "src/b/three", {"three"}, {"two"})],
         {"lib_a": ["lib_b", PLATFORM_API], "lib_b": ["lib_a"]},
         ["files in a circle: src/a/two src/b/three", "folders in a circle: a b"]),
        ("a library not linked", [], clean, {"lib_a": [PLATFORM_API], "lib_b": []},
         ["src/a/one (lib_a) uses three of lib_b, which it does not link",
          "src/a/two (lib_a) uses three of lib_b, which it does not link"]),
        ("the platform not linked", [], clean, {"lib_a": ["lib_b"], "lib_b": []},
         ["src/a/one (lib_a) uses _ZN8platform4callEv of quillane_platform_api,"
          " which it does not link"]),
    ]
    failed = 0
    for name, includes, objects, case_links, expected in cases:
        got = [p.split("\n")[0] for p in check(includes, declares, objects, case_links)]
        if got != expected:
            print("self-test %s: expected %s, got %s" % (name, expected, got))
            failed += 1
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    source_dir, build_dir = sys.argv[1:3]
    links = {}
    for argument in sys.argv[3:]:
        library, _, linked = argument.partition("=")
        links[library] = [lib for lib in linked.split(",") if lib]
    objects, unchecked = read_objects(source_dir, build_dir, links)
    built = {o[0] for o in objects}
    problems = ["no object of %s in this build" % lib for lib in sorted(links) if lib not in built]
    problems += ["%s is built into %s, which is not checked (name it in CMakeLists.txt)" % u
                 for u in sorted(unchecked)]
    includes, declared = read_includes(source_dir)
    problems += check(includes, declared, objects, links)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
