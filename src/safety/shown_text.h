// Messages that carry a name: a file name or the program's path.
//
// A name may hold any byte but NUL. Written raw, its control characters would
// act on the terminal: ESC and the sequences after it (or a C1 control such as
// CSI, U+009B, which many terminals take as ESC [) can clear the screen, move the
// cursor, set the window title or ask the terminal to answer, and a carriage
// return or line feed can forge a line of output. So every message that carries a
// name is formatted here and written with these in a visible form, byte by byte:
// \e for ESC, \n, \r and \t, and \xHH (two lower-case hex digits) for the others.
// - Always, whatever the stream: the control characters (bytes 0 to 31 and 127,
//   and the C1 controls U+0080 to U+009F in UTF-8) and every byte that is not
//   part of well-formed UTF-8 (a raw 0x9b among them). Such a name has no text to
//   keep, and a transcript shown later on a terminal carries no command either.
// - On a terminal only (the message stream asked at each message): the
//   characters that hide or reorder text (bidi controls, zero-width and other
//   format characters, line and paragraph separators; see utf8_hides_text).
//   Into a pipe or a file they are text and go as they are, so that the
//   transcript of a name that is well-formed UTF-8 without controls is its bytes.
// A line feed that ends the text is its line end and is written as one. Every
// other byte, a backslash included, is written as it is: a UTF-8 name (accents,
// CJK, emoji) reads as given.
//
// The names themselves are not changed: files are opened by their real names.
#pragma once

#include <cstdarg>
#include <cstddef>

// Messages up to this length are formatted without memory of their own.
constexpr std::size_t shown_local_bytes = 512;

// Formats like printf, writes the result to the message stream in shown form and
// flushes it. False when the message stream has failed.
bool shown_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool shown_vprintf(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));
