// The block sink: where the passes put their output. In file mode bytes go to the
// output stream. In screen mode (decrypting to the screen) they go to the message
// stream, each line feed preceded by a carriage return, and after every page the
// pager waits for a key with "-- More --".
//
// Into a pipe or a file (the message stream asked at the set-up call) every byte
// goes as it is, and a page is page_lines - 1 line feeds.
//
// On a terminal the text cannot command it: control characters other than line
// feed, carriage return and tab are shown in caret notation (^[ for ESC, ^? for
// DEL), and C1 controls (U+0080 to U+009F, two bytes in UTF-8) and bytes that are
// not part of well-formed UTF-8 as \xHH, byte by byte. Other UTF-8 goes as it is,
// bidi and zero-width characters included: they are the text's own. A character
// may be split between two pieces: its beginning waits for the rest in the next
// one, and pager_finish shows what is left of it at the end of the text.
// And a page is the rows the terminal shows: a line longer than the terminal is
// wide counts as the rows it wraps to (a caret form two columns, \xHH four, a
// tab to the next multiple of 8, wide East Asian characters two, combining marks
// none), so that the prompt can come within a line. The width, and with
// pager_set_up_screenful the height, are asked at the set-up call and after each
// prompt, so that a resized terminal counts from the next page on. A terminal
// that reports no size (or one too small for the prompt: fewer than 2 rows or 10
// columns) gets page_lines and line feeds.
//
// Module state: the page length, the rows since the last prompt, the cursor's
// column, and the beginning of a character cut off at the end of a piece. A
// set-up call restarts the count. Page lengths below 2 never prompt.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Returns the number of bytes written: in file mode the count the stream accepted;
// in screen mode length, or 0 as soon as a byte cannot be written.
int write_block(bool screen, platform::Stream* output, const std::uint8_t* data, int length);

// The pager's set-up call: page_lines rows per page, the line count restarted.
inline void pager_set_up(int page_lines) { write_block(true, nullptr, nullptr, page_lines); }
// The same with a page of the terminal's height, asked at each page; page_lines
// rows where the message stream is not a terminal or reports no size.
void pager_set_up_screenful(int page_lines);
// The end of the text on the screen: a character cut short by the end is shown
// in visible form, and its bytes are wiped.
void pager_finish();
