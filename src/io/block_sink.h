// The block sink: where the passes put their output. In file mode bytes go to the
// output stream. In screen mode (decrypting to the screen) they go to the message
// stream, each line feed preceded by a carriage return, and after every page the
// pager waits for a key with "-- More --". When the message stream is a terminal
// (asked at the set-up call), the other control characters but carriage return
// and tab are shown in caret notation (^[ for ESC, ^? for DEL) instead of acting
// on it; into a pipe or a file every byte goes as it is.
//
// Module state: the pager's page length and the line feeds since the last prompt.
// A set-up call (data null) sets the page length and restarts the count. Page
// lengths below 2 never prompt.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Returns the number of bytes written: in file mode the count the stream accepted;
// in screen mode length, or 0 as soon as a byte cannot be written.
int write_block(bool screen, platform::Stream* output, const std::uint8_t* data, int length);

// The pager's set-up call: page_lines rows per page, the line count restarted.
inline void pager_set_up(int page_lines) { write_block(true, nullptr, nullptr, page_lines); }
