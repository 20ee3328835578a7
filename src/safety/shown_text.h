// Messages that carry a name: a file name or the program's path.
//
// A name may hold any byte but NUL. Written raw, its control characters would
// act on the terminal: ESC and the sequences after it can clear the screen, set
// the window title or ask the terminal to answer, and a carriage return or line
// feed can forge a line of output. So every message that carries a name is
// formatted here and written with each control character (bytes 0 to 31 and 127)
// in a visible form: \e for ESC, \n, \r and \t, and \xHH (two lower-case hex
// digits) for the others. A line feed that ends the text is its line end and is
// written as one. Every other byte, a backslash or a byte from 128 up included,
// is written as it is, so a name without control characters reads as today.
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
