// UTF-8 as a terminal meets it: which bytes make one character, which characters
// are controls or change the text around them, and how many columns one takes.
//
// Well-formed is as Unicode defines it: the shortest form only, no surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF. No state. The tables are those of
// the Unicode Character Database named in utf8.cpp (tools/unicode-tables.py
// makes them and checks them against the one Python has).
#pragma once

#include <cstddef>
#include <cstdint>

// Longest well-formed sequence, in bytes.
constexpr int utf8_longest = 4;

// The character that text (n bytes, n >= 1) begins with: its length, 1 to 4, and
// its code point in *code when text begins with a well-formed sequence; 0 when
// its first byte cannot begin one here (a byte that is never UTF-8, a lone
// continuation byte, a lead byte whose next byte does not fit it), so that this
// byte stands alone; -1 when the n bytes are all a well-formed beginning of a
// longer sequence, which the bytes after them may complete.
int utf8_sequence(const std::uint8_t* text, std::size_t n, char32_t* code);

// A C1 control character, U+0080 to U+009F (CSI, OSC, NEL...): terminals that
// take C1 controls act on it as on an escape sequence.
bool utf8_is_c1(char32_t code);

// A character that shows nothing of itself but changes or hides the text around
// it: the format characters (bidi controls such as U+202E, zero-width characters
// such as U+200B, the byte order mark, the soft hyphen, tags) and the line and
// paragraph separators (general categories Cf, Zl and Zp).
bool utf8_hides_text(char32_t code);

// Columns the character takes on a terminal: 0 for combining marks and
// zero-width format characters, 2 for wide and fullwidth East Asian characters
// (emoji among them, and the unassigned code points of planes 2 and 3), 1 for
// the others, ambiguous widths included. Where terminals differ, the larger
// count is taken. Not for control characters, which are shown in another form.
int utf8_columns(char32_t code);
