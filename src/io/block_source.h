// The block source: hands the passes their input one 8-byte block at a time, with
// the count of real bytes in it, from a file, from the file being encrypted in
// place (overlay), or from text typed at the keyboard.
//
// Module state: the mode of the last set-up call, a chunk buffer through which
// file input is read in large pieces (one stream_read per chunk; it holds the
// read-ahead), the overlay read position (64-bit), and the keyboard mode's line
// buffer. The keyboard text is held in typed_text_buffer (safety/typed_text.h).
//
// Calling order: one set-up call, then read_block and the bulk forms until
// read_block returns less than 8.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "crypto/blowfish.h"
#include "platform/platform.h"

// File input is read in chunks of this size, one stream_read each; the bulk forms
// hand out at most one chunk at a time. 256 KiB: a quarter of the read and write
// calls of 64 KiB (about 0.15 s less system time per GiB) while chunk and key
// schedule stay in a 512 KiB L2 cache; 512 KiB and 1 MiB gained nothing more.
constexpr std::size_t block_source_chunk_bytes = 256 * 1024;
// The blocks of a chunk: the most a bulk call hands out at once, and what the
// passes ask for, so that each output write is one chunk.
constexpr std::size_t block_source_chunk_blocks = block_source_chunk_bytes / block_bytes;

// The size of a buffer lent to read_blocks_into: a chunk and the few bytes held
// over from the one before.
constexpr std::size_t block_source_buffer_bytes = block_source_chunk_bytes + 16;

// The longest input the decryption fuzz target is given (libFuzzer's -max_len,
// which tools/fuzz.sh takes from the build's constants.txt).
constexpr std::size_t block_source_fuzz_max_len = 8 * 1024;

// What the chunk size must keep (CONTRIBUTING.md: what else a change of it needs):
// - whole blocks: the bulk forms' batches, whole blocks, then end a block before
//   a chunk boundary of the file, so that each output write of an encryption
//   ends on one (passes.cpp);
static_assert(block_source_chunk_bytes % block_bytes == 0);
// - above a stream's buffer: each read of a chunk, and each bulk write of one,
//   goes straight to the file in one call (the fault tests delay the writes above
//   a buffer's size and so tell the passes' bulk writes apart by their size);
static_assert(block_source_chunk_bytes > platform::stream_buffer_bytes);
// - at least the fuzzer's longest input: the decryption target's long form puts
//   a chunk in front of an input, in a file whose room it reserves for two chunks;
static_assert(block_source_chunk_bytes >= block_source_fuzz_max_len);
// - an int: one batch of the bulk, a chunk at most, is one write_block call of an
//   int length (passes.cpp and the pipeline's writer).
static_assert(block_source_buffer_bytes <= INT_MAX);

// A line typed in keyboard mode: up to this many characters, or one more from the
// clear-echo read, and its NUL, in a buffer of block_source_line_bytes.
constexpr int block_source_typed_line_limit = 512;
constexpr std::size_t block_source_line_bytes = 516;

// The set-up calls: each starts a source and fixes its mode for the per-block and
// bulk calls that follow.
//
// File input: reads the first chunk of input.
void block_source_set_up_file(platform::Stream* input);
// Overlay mode: file MUST be open for update. Reads the first chunk and then
// seeks file to offset 0, where the pass writes its vector (an empty file is not
// sought).
void block_source_set_up_overlay(platform::Stream* file);
// Keyboard mode: writes "Enter plaintext. (Empty line ends input)" and starts an
// empty text (typed_text_buffer's bytes are not cleared). Lines are read clear
// when echo is echo_clear, else masked with echo.
void block_source_set_up_keyboard(int echo);

// RETURNS the count of the next block, put in block (8 bytes): 8, or 1..7 for
// the last piece of the input (padded with zero bytes), or 0 when nothing is left
// (block untouched for file input, zeroed for the keyboard).
// Keyboard mode reads lines only while less than a block is held; each non-empty
// line adds its characters and a line feed; an empty line, or the end of the
// clear-echo input, ends the text. A console error ends the run (fatal
// error_typed_text_unreadable).
// Overlay mode leaves the stream at the pass's write position, with the 8 input
// bytes that the pass overwrites next already read.
int read_block(std::uint8_t* block);

// The bulk form for file input. RETURNS n, at most max_blocks, and points *blocks
// at n full blocks in the source's buffer: the blocks the next n read_block calls
// would have given, and the source advances past them.
// Only blocks that one more full block of input follows are handed out: 0 when
// fewer than two full blocks are left (read_block hands out the rest), and after
// a keyboard set-up.
// The caller MAY change the blocks in place; they stay valid until the next call
// into the source.
// Overlay mode leaves the stream at the pass's write position, with the input that
// the blocks' output overwrites already read.
std::size_t read_blocks(std::uint8_t** blocks, std::size_t max_blocks);

// read_blocks, reading into the caller's buffer (block_source_buffer_bytes) instead
// of the source's when the source has to read more input: the bytes held move to
// the front of buffer and the input is read behind them, and the blocks handed out
// then begin at buffer; otherwise they are where the source holds them. MUST NOT
// be called in overlay mode.
// The caller MUST leave buffer as it is until the next call into the source, except
// for the blocks handed out, and MUST call read_blocks_into_end before it reuses,
// wipes or lets go of any buffer it lent.
std::size_t read_blocks_into(std::uint8_t* buffer, std::uint8_t** blocks, std::size_t max_blocks);
// Moves the bytes held in a lent buffer back into the source's own.
void read_blocks_into_end();

// Overlay mode: RETURNS the count of input bytes read and not yet handed out,
// points *bytes at them and sets *offset to the file offset of the first: the
// original bytes of the place the pass overwrites next. 0 in the other modes.
std::size_t block_source_read_ahead(const std::uint8_t** bytes, std::int64_t* offset);

// Wipes the chunk (which holds the read-ahead) and the keyboard line buffer, at
// the end of a run. typed_text_buffer is wiped by its owner.
void block_source_wipe();

// RETURNS the keyboard mode's line buffer (block_source_line_bytes), for tests to
// see that it reads zero after every line and before the fatal exit.
const char* block_source_line_buffer();
