// Reading what the user types: one line with the console's own clear echo, or one
// line keystroke by keystroke with masked echo and editing (backspace, delete,
// escape). The caller owns the buffer; nothing is kept between calls.
//
// Console output (echo characters, the erase sequence, the line feed that ends a
// masked read) goes to the console; the bell of an impossible erase goes to the
// message stream. A read cut short by SIGINT, SIGTERM or SIGHUP ends the run
// through the interrupt error (check_interrupt) rather than returning.
#pragma once

constexpr int echo_clear = -1;  // echo character: the callers read clear lines
constexpr int echo_none = 0;    // echo character: show nothing while typing

// REQUIRES: buffer has size + 2 bytes. Returns the length stored, 0..size + 1,
// without the one line end removed (a CR or an LF; a CR before an LF stays);
// 0 also at end of input and on a read error, the buffer then holding "".
// A line longer than size + 1 characters comes back in pieces, one per call.
int read_console_line(char* buffer, int size);

// REQUIRES: buffer has limit + 1 bytes. Returns the length stored, 0..limit
// (codes 32..126 only), or -1 when the console reports no more input (what was
// typed is then wiped from the buffer, before an interrupt can end the run). The line ends at CR or
// LF, or by itself when limit characters are held; a line feed always goes to the console
// afterwards. Escape sequences of cursor and function keys are ignored whole; a
// lone escape erases the line. The terminal stays in no-echo mode for the whole
// line, so keys typed between two reads are never shown in clear.
int read_masked_line(char* buffer, int limit, int echo);

// Erases the last character held: NUL in its place and, when echo is nonzero,
// backspace-space-backspace to the console. With nothing held, rings the bell on
// the message stream instead. Returns the new count.
int erase_last_char(int echo, char* buffer, int count);
