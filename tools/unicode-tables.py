#!/usr/bin/env python3
"""Writes the character tables of src/safety/utf8.cpp from the Unicode Character
Database that Python's unicodedata holds, between the two marker lines there.

    tools/unicode-tables.py          rewrites the tables
    tools/unicode-tables.py --check  fails (1) when they differ from what this
                                     Python would write; 77 (skipped) when its
                                     Unicode version is not the one in the file

The tables, each a sorted list of code point ranges:
- hiding: general categories Cf, Zl and Zp (format characters, line and
  paragraph separators);
- zero width: Mn, Me and Cf, but for the format characters that terminals draw
  (the soft hyphen and the prepended concatenation marks);
- wide: East Asian width W or F, and the unassigned code points that Unicode
  gives that width (the CJK blocks, planes 2 and 3).
A range may run over unassigned code points between two of its own (no text
holds those), which keeps the tables short."""

import os
import re
import sys
import unicodedata

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "safety",
                      "utf8.cpp")
BEGIN = "// ---- tables made by tools/unicode-tables.py from Unicode "
END = "// ---- end of the tables made by tools/unicode-tables.py"
# Format characters that terminals show with a glyph of their own.
DRAWN_FORMAT = {0x00AD, 0x0600, 0x0601, 0x0602, 0x0603, 0x0604, 0x0605, 0x06DD, 0x070F,
                0x0890, 0x0891, 0x08E2, 0x110BD, 0x110CD}
LAST = 0x10FFFF


def assigned(cp):
    return unicodedata.category(chr(cp)) != "Cn"


def hiding(cp):
    return unicodedata.category(chr(cp)) in ("Cf", "Zl", "Zp")


def zero_width(cp):
    category = unicodedata.category(chr(cp))
    return category in ("Mn", "Me") or (category == "Cf" and cp not in DRAWN_FORMAT)


# Where Unicode gives unassigned code points the width W.
WIDE_BY_DEFAULT = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD),
                   (0x30000, 0x3FFFD)]


def wide(cp):
    if not assigned(cp):
        return any(first <= cp <= last for first, last in WIDE_BY_DEFAULT)
    return not zero_width(cp) and unicodedata.east_asian_width(chr(cp)) in ("W", "F")


def ranges(member):
    """The ranges of the code points from U+00A0 up for which member holds, each
    run over the unassigned code points that lie between two of its members."""
    out = []
    gap = False  # only unassigned code points since the last member
    for cp in range(0xA0, LAST + 1):
        if member(cp):
            if out and gap:
                out[-1][1] = cp
            else:
                out.append([cp, cp])
            gap = True
        elif assigned(cp):
            gap = False
    return out


def table(name, entries):
    lines = ["constexpr CodeRange %s[] = {" % name]
    line = "   "
    for a, b in entries:
        cell = " {0x%04X, 0x%04X}," % (a, b)
        if len(line) + len(cell) > 100:
            lines.append(line)
            line = "   "
        line += cell
    lines.append(line)
    lines.append("};")
    return lines


def generated():
    lines = [BEGIN + unicodedata.unidata_version, "// clang-format off"]
    lines += table("hiding_ranges", ranges(hiding))
    lines += table("zero_width_ranges", ranges(zero_width))
    lines += table("wide_ranges", ranges(wide))
    lines += ["// clang-format on", END]
    return "\n".join(lines) + "\n"


def main():
    with open(SOURCE) as f:
        text = f.read()
    match = re.search(re.escape(BEGIN) + r"([0-9.]+)\n.*?" + re.escape(END) + r"\n", text,
                      re.S)
    if match is None:
        sys.exit("%s: no marker lines" % SOURCE)
    new = text[:match.start()] + generated() + text[match.end():]
    if "--check" in sys.argv[1:]:
        if match.group(1) != unicodedata.unidata_version:
            print("tables of Unicode %s, this Python has %s: skipped"
                  % (match.group(1), unicodedata.unidata_version))
            sys.exit(77)
        if new != text:
            sys.exit("the tables in %s are not those of Unicode %s: run %s"
                     % (SOURCE, unicodedata.unidata_version, sys.argv[0]))
        print("tables as Unicode %s has them" % unicodedata.unidata_version)
        return
    with open(SOURCE, "w") as f:
        f.write(new)


if __name__ == "__main__":
    main()
