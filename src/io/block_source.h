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

// File input is read in chunks of this size, one stream_read each; the bulk forms
// hand out at most one chunk at a time. 256 KiB: a quarter of the read and write
// calls of 64 KiB (about 0.15 s less system time per GiB) while chunk and key
// schedule stay in a 512 KiB L2 cache; 512 KiB and 1 MiB gained nothing more.
constexpr std::size_t block_source_chunk_bytes = 256 * 1024;

// The size of a buffer lent to read_blocks_into: a chunk and the few bytes held
// over from the one before.
constexpr std::size_t block_source_buffer_bytes = block_source_chunk_bytes + 16;

// A line typed in keyboard mode: up to this many characters, or one more from the
// clear-echo read, and its NUL, in a buffer of block_source_line_bytes.
constexpr int block_source_typed_line_limit = 512;
constexpr std::size_t block_source_line_bytes = 516;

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
int read_block(bool keyboard, int echo, bool overlay, platform::Stream* input, std::uint8_t* block);

// The set-up call.
inline void read_block_set_up(bool keyboard, int echo, bool overlay, platform::Stream* input) {
  read_block(keyboard, echo, overlay, input, nullptr);
}

// Bulk form for the passes (file input only; 0 after a keyboard set-up): makes up to
// max_blocks full blocks available at *blocks, straight from the source's buffer,
// and returns how many. Each is exactly the block, with count 8, that the next
// read_block call would have returned at that point, and the source advances past
// them as read_block would. Only blocks that at least one more full block of input
// follows are handed out, so none of them is the last full block: the decryption
// pass can write each one whole at once instead of holding it back until the next
// read, and in overlay mode the input that their output overwrites (8 bytes
// ahead, after the vector) has already been read. Since a block always stays
// behind, the batches end 8 bytes before a chunk boundary of the file, where the
// encryption pass's output meets one. Returns 0 when fewer than two full blocks
// are left; read_block hands out the rest. The caller may change the handed-out
// bytes in place; they stay valid until the next call into the source. In overlay
// mode the stream is left at the position the pass writes next.
std::size_t read_blocks(bool overlay, platform::Stream* input, std::uint8_t** blocks,
                        std::size_t max_blocks);

// The bulk form for file input that reads into the caller's memory, so that the
// blocks need no copy on their way to where the caller wants them: as read_blocks
// (not in overlay mode), except that when the source has to read more input it
// moves the few bytes it holds to the front of buffer (block_source_buffer_bytes)
// and reads behind them, and the blocks then handed out begin at buffer. Otherwise
// they come from where the source holds them, as with read_blocks. The bytes
// held back beyond the blocks may stay in buffer: the caller leaves them alone,
// and keeps buffer as it is until the next call into the source, or until
// read_blocks_into_end has moved them back into the source's own buffer, which it
// must before it reuses, wipes or lets go of any buffer it lent.
std::size_t read_blocks_into(std::uint8_t* buffer, platform::Stream* input, std::uint8_t** blocks,
                             std::size_t max_blocks);
void read_blocks_into_end();

// Overlay mode: the input bytes read from the file and not yet handed out, in file
// order from *offset on (the offset of the first of them): the original bytes of
// the place the pass overwrites next, which the file no longer holds once it has.
// Returns their count; 0 in the other modes.
std::size_t block_source_read_ahead(const std::uint8_t** bytes, std::int64_t* offset);

// Wipes the source's buffers (chunk, holding the read-ahead, and the keyboard
// line buffer), at the end of a run. typed_text_buffer is wiped by its owner.
void block_source_wipe();

// The keyboard mode's line buffer (block_source_line_bytes), so that tests can see that it
// reads zero after every line and before the fatal exit.
const char* block_source_line_buffer();
