// The block source: hands the passes their input one 8-byte block at a time, with
// the count of real bytes in it (8 for every full block, 1..7 only for the last
// piece, 0 when nothing is left), from a file, from the file being encrypted in
// place (overlay), or from text typed at the keyboard.
//
// Module state: a chunk buffer through which file input is read in large pieces
// (one stream_read per chunk; it holds the read-ahead), the overlay read
// position (64-bit), and the keyboard mode's line buffer. The keyboard
// text is held in typed_text_buffer (safety/typed_text.h).
//
// Calling order: one set-up call (block null), then per-block calls until one
// returns less than 8. read_block can end the run through fatal 808 (console
// error while reading typed text).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Set-up call (block null), returns 0. Keyboard mode: writes "Enter plaintext.
// (Empty line ends input)" and starts an empty text (the bytes of
// typed_text_buffer are not cleared). File input: reads the first chunk; in
// overlay mode the stream is then put back to offset 0, where the pass writes
// its vector (an empty file is not sought).
//
// Per-block call: fills block and returns its count. A short block is padded
// with zero bytes; when nothing is left, 0 comes back and block is untouched
// (file input) or zeroed (keyboard). Keyboard mode reads lines (clear when echo
// is echo_clear, else masked with echo) only while less than a block is held;
// each non-empty line adds its characters and a line feed, and an empty line or
// the end of the clear-echo input ends the text. In overlay mode the stream is
// left at the pass's write position and the 8 input bytes the pass overwrites
// next have already been read. Positions are 64-bit.
int read_block(int keyboard, int echo, int overlay, platform::Stream* input, std::uint8_t* block);

// Bulk form for the passes (file input only; 0 after a keyboard set-up): makes up to
// max_blocks full blocks available at *blocks, straight from the source's buffer,
// and returns how many. Each is exactly the block, with count 8, that the next
// read_block call would have returned at that point, and the source advances past
// them as read_block would. Returns 0 when no full block can be handed out this
// way (the caller then goes on with read_block, which handles the last piece).
// The caller may change the handed-out bytes in place; they stay valid until the
// next call into the source. In overlay mode the stream is left at the position
// the pass writes next, and the input bytes that those blocks' output will
// overwrite have already been read.
std::size_t read_blocks(int overlay, platform::Stream* input, std::uint8_t** blocks,
                        std::size_t max_blocks);

// Wipes the source's buffers (chunk, holding the read-ahead, and the keyboard
// line buffer), at the end of a run. typed_text_buffer is wiped by its owner.
void block_source_wipe();

// The keyboard mode's line buffer (516 bytes), so that tests can see that it
// reads zero after every line and before the fatal exit.
const char* block_source_line_buffer();
