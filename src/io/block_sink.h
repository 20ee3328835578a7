// The block sink: where the passes put their output, the output stream (file mode)
// or the screen (decrypting to the screen), where the pager waits for a key with
// "-- More --" after every page.
//
// The screen is the message stream. Each line feed goes out as a carriage return
// and a line feed.
// Into a pipe or a file every other byte goes as it is, and a page is
// page_lines - 1 line feeds.
// On a terminal:
// - control characters other than line feed, carriage return and tab are shown in
//   caret notation (^[ for ESC, ^? for DEL);
// - C1 controls (U+0080 to U+009F, two bytes in UTF-8) and bytes that are not part
//   of well-formed UTF-8 are shown as \xHH, byte by byte;
// - all other UTF-8 goes as it is, bidi and zero-width characters included;
// - a character split between two pieces waits for its rest in the next one, and
//   pager_finish shows what is left of it at the end;
// - a page is the rows the terminal shows: a line longer than the terminal is
//   wide counts as the rows it wraps to (a caret form two columns, \xHH four, a
//   tab to the next multiple of 8, wide East Asian characters two, combining
//   marks none);
// - the width, and with pager_set_up_screenful the height, are asked at the set-up
//   call and after each prompt;
// - a terminal that reports no size, fewer than 2 rows or fewer than 10 columns
//   gets page_lines and line feeds.
// Page lengths below 2 never prompt.
//
// Module state: the mode of the last set-up call (the output stream, or the
// screen), the page length, the rows since the last prompt, the cursor's column,
// and the beginning of a character cut off at the end of a piece.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The set-up calls: each fixes the mode for the writes that follow.
//
// File mode: output MUST be open for writing.
void block_sink_set_up_file(platform::Stream* output);
// Screen mode: page_lines rows per page, the line count restarted.
void pager_set_up(int page_lines);
// Screen mode, a page the terminal's height; page_lines rows where the message
// stream is not a terminal or reports no size.
void pager_set_up_screenful(int page_lines);

// Writes length bytes of data. RETURNS in file mode the count the stream took, in
// screen mode length, or 0 as soon as a byte cannot be written; 0 for a length of
// 0 or less.
int write_block(const std::uint8_t* data, int length);

// Ends the text on the screen: a character cut short by the end is shown in
// visible form, and its bytes are wiped.
void pager_finish();
