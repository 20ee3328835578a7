// see block_source.h
#include "io/block_source.h"

#include <algorithm>
#include <cstring>

#include "crypto/blowfish.h"
#include "io/console_input.h"
#include "safety/fatal.h"
#include "safety/typed_text.h"
#include "safety/wipe.h"

namespace {

constexpr int typed_line_limit = block_source_typed_line_limit;
constexpr std::size_t typed_line_bytes = block_source_line_bytes;
constexpr int block_length = static_cast<int>(block_bytes);

static_assert(typed_line_bytes >= typed_line_limit + 2);
// A line is taken while up to block_bytes - 1 bytes are held; it brings up to
// limit + 1 characters and a line feed.
static_assert(typed_text_bytes >= block_bytes - 1 + typed_line_limit + 1 + 1);

// In overlay mode the pass writes its output 8 bytes ahead of the input it has
// been given (the vector comes first), so this much input beyond the handed-out
// blocks must already be in memory whenever control goes back to the pass.
constexpr std::size_t overlay_lookahead = block_bytes;
// The bulk form keeps one full block behind what it hands out, which covers the
// overlay lookahead.
constexpr std::size_t bulk_kept = block_bytes;
static_assert(bulk_kept >= overlay_lookahead);
// A refill happens when fewer than a block and what is kept behind it are held;
// those bytes move to the front and a whole chunk is read behind them, so that
// every read covers a chunk-aligned stretch of the file.
constexpr std::size_t refill_held_limit = block_bytes + bulk_kept;
static_assert(block_source_buffer_bytes >= block_source_chunk_bytes + refill_held_limit);

// File input is read in chunks, one stream_read each, and handed out from here.
struct FileSource {
  std::uint8_t chunk[block_source_chunk_bytes + refill_held_limit];
  // Input bytes read but not handed out are data[head, tail); data is chunk, or
  // the caller's buffer that read_blocks_into last read into.
  std::uint8_t* data;
  std::size_t head;
  std::size_t tail;
  // A read came back short: the input is over and is never read again. (A read
  // error is not told apart from the end of the file.)
  bool ended;
  // Overlay mode: offset of the first input byte not yet read.
  std::int64_t read_position;
  // File input and overlay mode: the stream read.
  platform::Stream* input;
  // The mode of the set-up call: typed text (the bulk forms have nothing to hand
  // out), and overlay mode.
  bool keyboard;
  bool overlay;
  // Keyboard mode: the echo character, or echo_clear.
  int echo;
  // chunk[0, touched) is all that ever held input: the wipe stops there, so that a
  // small file costs no page faults for a chunk it never used.
  std::size_t touched;
};

FileSource source;

// The line being typed in keyboard mode. It lives here rather than on the stack
// so that no copy of typed text outlives the wipe that follows every line.
char typed_line[typed_line_bytes];

std::size_t available() { return source.tail - source.head; }

// Moves what is held to the front of into (the chunk, or a caller's buffer) and
// reads as much as fits behind it. In overlay mode the stream is shared with the
// pass's writes: it goes to the read position for the read and back to the write
// position after it.
void refill(std::uint8_t* into) {
  platform::Stream* const input = source.input;
  const std::size_t held = available();
  if (into != source.data || source.head != 0) {
    std::memmove(into, source.data + source.head, held);
    source.data = into;
    source.head = 0;
    source.tail = held;
  }
  // held < refill_held_limit, so a whole chunk fits behind it.
  const std::size_t room = block_source_chunk_bytes;
  std::int64_t write_position = 0;
  if (source.overlay) {
    write_position = platform::stream_tell(input);
    platform::stream_seek(input, source.read_position);
  }
  const std::size_t got = platform::stream_read(input, source.data + held, room);
  source.tail = held + got;
  if (source.data == source.chunk) source.touched = std::max(source.touched, source.tail);
  if (got < room) source.ended = true;
  if (source.overlay) {
    source.read_position += static_cast<std::int64_t>(got);
    // After a read that found nothing at the write position the stream is where
    // the next write goes already.
    if (got != 0 || source.read_position != write_position) {
      platform::stream_seek(input, write_position);
    }
  }
}

// Makes sure that, unless the input is over, at least need bytes are held.
void hold_at_least(std::size_t need, std::uint8_t* into = source.chunk) {
  if (available() < need && !source.ended) refill(into);
}

// What must stay held beyond the blocks handed out, so that the pass's writes
// never reach input not yet read.
std::size_t lookahead() { return source.overlay && !source.ended ? overlay_lookahead : 0; }

void file_set_up(platform::Stream* input, bool overlay) {
  source.keyboard = false;
  source.overlay = overlay;
  source.input = input;
  source.head = 0;
  source.tail = 0;
  source.ended = false;
  source.read_position = 0;
  source.data = source.chunk;
  const std::size_t got = platform::stream_read(input, source.chunk, block_source_chunk_bytes);
  source.tail = got;
  source.touched = std::max(source.touched, got);
  if (got < block_source_chunk_bytes) source.ended = true;
  if (overlay) {
    source.read_position = static_cast<std::int64_t>(got);
    // The vector goes over the first input bytes, which are already held. An
    // empty file needs no seek: nothing was read, the stream is still at 0.
    if (got != 0) platform::stream_seek(input, 0);
  }
}

int file_block(std::uint8_t* block) {
  hold_at_least(block_bytes + lookahead());
  const std::size_t k = std::min(available(), block_bytes);
  // Nothing left: the block is left as it was.
  if (k == 0) return 0;
  if (k < block_bytes) std::memset(block, 0, block_bytes);
  std::memcpy(block, source.data + source.head, k);
  source.head += k;
  return static_cast<int>(k);
}

int keyboard_block(std::uint8_t* block) {
  const int echo = source.echo;
  TypedTextBuffer& typed = typed_text_buffer;
  // Lines are read only while less than a block is held, so that a block goes
  // out (and is encrypted) as soon as the lines typed so far fill it.
  while (!typed.typed_ended && typed.typed_fill < block_length) {
    char* const line = typed_line;
    const int n = echo == echo_clear ? read_console_line(line, typed_line_limit)
                                     : read_masked_line(line, typed_line_limit, echo);
    if (n == -1) {
      secure_wipe(line, typed_line_bytes);
      fatal(error_typed_text_unreadable);
    }
    if (n < 1) {
      typed.typed_ended = true;
    } else {
      std::memcpy(typed.typed_text + typed.typed_fill, line, static_cast<std::size_t>(n));
      typed.typed_fill += n;
      typed.typed_text[typed.typed_fill] = '\n';
      typed.typed_fill += 1;
    }
    secure_wipe(line, typed_line_bytes);
  }

  std::memset(block, 0, block_bytes);
  if (typed.typed_fill < 1) return 0;
  const int k = std::min(typed.typed_fill, block_length);
  const auto k_bytes = static_cast<std::size_t>(k);
  const auto rest = static_cast<std::size_t>(typed.typed_fill - k);
  std::memcpy(block, typed.typed_text, k_bytes);
  std::memmove(typed.typed_text, typed.typed_text + k_bytes, rest);
  // The moved-out tail would otherwise keep a second copy of typed text.
  secure_wipe(typed.typed_text + rest, k_bytes);
  typed.typed_fill -= k;
  return k;
}

// The bulk forms hand out only blocks that one more full block of input follows,
// so none of them is the last full block: the decryption pass can write each one
// whole at once instead of holding it back until the next read, and in overlay
// mode the input that their output overwrites (8 bytes ahead, after the vector)
// has already been read. Since a block always stays behind, the batches end 8
// bytes before a chunk boundary of the file, where the encryption pass's output
// meets one.
std::size_t bulk_blocks_from(std::uint8_t* into, std::uint8_t** blocks, std::size_t max_blocks) {
  if (max_blocks == 0 || source.keyboard) return 0;
  hold_at_least(block_bytes + bulk_kept, into);
  const std::size_t held = available();
  if (held < block_bytes + bulk_kept) return 0;
  const std::size_t n = std::min((held - bulk_kept) / block_bytes, max_blocks);
  *blocks = source.data + source.head;
  source.head += n * block_bytes;
  return n;
}

}  // namespace

// see block_source.h
void block_source_set_up_file(platform::Stream* input) { file_set_up(input, false); }

// see block_source.h
void block_source_set_up_overlay(platform::Stream* file) { file_set_up(file, true); }

// see block_source.h
void block_source_set_up_keyboard(int echo) {
  source.keyboard = true;
  source.overlay = false;
  source.echo = echo;
  // The text itself is not cleared here: it is wiped at the end of the run.
  typed_text_buffer.typed_ended = false;
  typed_text_buffer.typed_fill = 0;
  static const char prompt[] = "Enter plaintext. (Empty line ends input)\n";
  platform::msg_write(prompt, sizeof prompt - 1);
}

// see block_source.h
int read_block(std::uint8_t* block) {
  return source.keyboard ? keyboard_block(block) : file_block(block);
}

// see block_source.h
std::size_t read_blocks(std::uint8_t** blocks, std::size_t max_blocks) {
  return bulk_blocks_from(source.chunk, blocks, max_blocks);
}

// see block_source.h
// Read into the caller's memory, the blocks need no copy on their way to where the
// caller wants them.
std::size_t read_blocks_into(std::uint8_t* buffer, std::uint8_t** blocks, std::size_t max_blocks) {
  return bulk_blocks_from(buffer, blocks, max_blocks);
}

// see block_source.h
void read_blocks_into_end() {
  const std::size_t held = available();
  if (source.data != source.chunk) {
    std::memmove(source.chunk, source.data + source.head, held);
    source.data = source.chunk;
    source.head = 0;
    source.tail = held;
    source.touched = std::max(source.touched, held);
  }
}

// see block_source.h
std::size_t block_source_read_ahead(const std::uint8_t** bytes, std::int64_t* offset) {
  if (!source.overlay) return 0;
  *bytes = source.data + source.head;
  *offset = source.read_position - static_cast<std::int64_t>(available());
  return available();
}

// see block_source.h
const char* block_source_line_buffer() { return typed_line; }

// see block_source.h
void block_source_wipe() {
  source.data = source.chunk;
  secure_wipe(source.chunk, source.touched);
  source.touched = 0;
  secure_wipe(typed_line, sizeof typed_line);
  source.head = 0;
  source.tail = 0;
}
