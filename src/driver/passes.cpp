#include "driver/passes.h"

#include <cstdint>
#include <cstring>

#include "crypto/md5.h"
#include "driver/in_place.h"
#include "driver/pipeline.h"
#include "driver/run.h"
#include "io/block_sink.h"
#include "io/block_source.h"
#include "io/progress.h"
#include "platform/platform.h"
#include "safety/fatal.h"
#include "safety/shown_text.h"
#include "safety/typed_text.h"
#include "safety/wipe.h"

namespace {

// Blocks taken from the source at once on the fast path: as many as one chunk of
// the source holds, so that each output write is one chunk.
constexpr std::size_t bulk_blocks = block_source_chunk_bytes / block_bytes;
constexpr int block_count = static_cast<int>(block_bytes);

struct Streams {
  platform::Stream* input = nullptr;
  platform::Stream* output = nullptr;
};

std::uint8_t chain_block[block_bytes];
std::uint8_t work_block[block_bytes];
std::uint8_t plain_block[block_bytes];
std::uint8_t iv_digest[md5_digest_bytes];

void register_output(platform::Stream* output, const char* name) {
  fatal_register_stream(output);
  fatal_register_name(name);
}

// Only the read and write bits of the input pass to a new output, as cp gives a
// new file the mode of its source: decrypting a private file must not give a
// plaintext that everyone may read. The umask applies on top.
constexpr std::uint32_t read_write_bits = 0666;
// Typed text has no file to take a mode from: only its owner reads it.
constexpr std::uint32_t typed_text_permissions = 0600;

// Each file is locked as it is opened, before a byte of it is read or written, and
// a lock that another run holds is refused at once, with the open's own error.
platform::Stream* open_locked(const char* name, platform::StreamMode mode, bool exclusive) {
  platform::Stream* stream = platform::stream_open(name, mode);
  return stream != nullptr && platform::stream_lock(stream, exclusive) ? stream : nullptr;
}

// An output is opened without truncating it, compared with the input it is about
// to replace, locked, and only then cut to nothing. The check on the names before
// the dialogue spares the user the typing; this one holds at the moment of
// writing, when a link planted at the output's name meanwhile would otherwise cut
// the input.
platform::Stream* open_output(const char* name, std::uint32_t permissions, platform::Stream* input,
                              const char* source, int line) {
  platform::Stream* output = platform::stream_open(name, platform::StreamMode::create, permissions);
  if (output == nullptr) fatal(line, "Can't open %s for writing?\n", name);
  if (input != nullptr && platform::stream_same_file(input, output)) {
    fatal(348, "File names equal, %s %s\n", source, name);
  }
  if (!platform::stream_lock(output, true) || !platform::stream_truncate(output)) {
    fatal(line, "Can't open %s for writing?\n", name);
  }
  return output;
}

Streams open_streams(RunOptions& options) {
  Streams streams;
  if (options.from_keyboard) {
    options.dest_name = options.source_name;
    options.source_name = "keyboard";
    streams.output = open_output(options.dest_name, typed_text_permissions, nullptr, nullptr, 458);
    register_output(streams.output, options.dest_name);
  } else if (options.to_screen) {
    streams.input = open_locked(options.source_name, platform::StreamMode::read, false);
    if (streams.input == nullptr) fatal(466, "Can't open %s for reading?\n", options.source_name);
    // Keystrokes come from standard input, which here carries the ciphertext: a
    // pause would take its bytes as keys. The text is shown without pauses.
    const bool keys_are_data = platform::stream_is_standard(streams.input);
    if (keys_are_data) {
      pager_set_up(0);
    } else if (options.page_fits_screen) {
      pager_set_up_screenful(options.page_lines);
    } else {
      pager_set_up(options.page_lines);
    }
    options.dest_name = "screen";
  } else if (options.overlay) {
    // From here until the file is complete and closed an interrupt waits: stopping
    // in between would leave the file neither plaintext nor ciphertext.
    hold_interrupts(true);
    streams.input = open_locked(options.source_name, platform::StreamMode::update, true);
    if (streams.input == nullptr) fatal(473, "Can't open %s for update?\n", options.source_name);
    in_place_prepare(streams.input, options.source_name);
    streams.output = streams.input;
    options.dest_name = options.source_name;
    // Never registered for rub-out: it is the user's only copy. From the vector
    // on, a failure puts it back as it was instead (encrypt_pass).
  } else {
    streams.input = open_locked(options.source_name, platform::StreamMode::read, false);
    if (streams.input == nullptr) fatal(481, "Can't open %s for reading?\n", options.source_name);
    const std::uint32_t permissions = platform::stream_permissions(streams.input) & read_write_bits;
    streams.output =
        open_output(options.dest_name, permissions, streams.input, options.source_name, 483);
    register_output(streams.output, options.dest_name);
  }
  return streams;
}

// The vector and the trailer are the digest of the pool's 32 bytes followed by 16
// bytes of the system's random source. With the secret on the command line no
// sample waits for a person, so the pool alone (an address, the start time and
// steps of a 10 ms clock) could be guessed; the random bytes make the vector
// unpredictable whatever the samples are. Without the source the pool stands alone.
constexpr std::size_t system_random_bytes = 16;

int digest_pool(std::uint8_t* digest) {
  std::uint8_t input[entropy_pool_bytes + system_random_bytes];
  std::memcpy(input, entropy_pool.bytes, entropy_pool_bytes);
  std::size_t length = entropy_pool_bytes;
  if (platform::system_random(input + entropy_pool_bytes, system_random_bytes)) {
    length += system_random_bytes;
  }
  const int result = md5_digest(input, static_cast<std::int16_t>(length), digest);
  secure_wipe(input, sizeof input);
  return result;
}

// Writes length bytes or ends the run with the error of that write point, and
// returns the count written. Output is written in large pieces; flushing at the
// points where the file format changes keeps each error's line number tied to
// what could not be written. (In place every write is flushed: the way back
// must know what reached the file.) The screen has no stream to flush.
std::uint64_t write_or_fail(bool screen, platform::Stream* output, const std::uint8_t* data,
                            int length, bool flush, int line, const char* name) {
  const int written = write_block(screen, output, data, length);
  if (written < length || (flush && output != nullptr && !platform::stream_flush(output))) {
    fatal(line, "Error writing to %s\n", name);
  }
  return static_cast<std::uint64_t>(written);
}

// A read error looks like the end of the input to the source. In place it must
// stop the pass before the next write: that would go over input bytes never read,
// and the way back could not give them back.
void check_read_in_place(platform::Stream* file, const char* name) {
  if (platform::stream_read_failed(file)) fatal(line_read_error, "Error reading from %s\n", name);
}

// An input that another program cut or added to while it was read: what was read
// ends short of the file or past it, or the file's size moved. Only where its size
// tells how much reading it gives (not /proc, /sys, a FIFO or a device).
bool input_changed(const platform::Stream* input) {
  if (!platform::stream_sized(input)) return false;
  const std::int64_t now = platform::stream_size(input);
  return now != platform::stream_size_at_open(input) || platform::stream_read_end(input) != now;
}

// The bytes a pass counts, as the completion line does, for its progress line: 0
// (no line) unless a regular input of known size goes to a regular file. Typed
// text and the screen have none; nor has a pipe or a file that reads as empty
// (those of /proc); and an output that is no regular file may be the terminal
// itself, through standard output, where the line would be mixed into the
// output. Decrypting counts the plaintext the file holds.
std::int64_t progress_total(const Streams& streams, bool decrypt) {
  if (streams.input == nullptr || streams.output == nullptr) return 0;
  if (!platform::stream_is_regular(streams.input) || !platform::stream_is_regular(streams.output)) {
    return 0;
  }
  const std::int64_t size = platform::stream_size(streams.input);
  if (!decrypt) return size;
  // After the vector: whole blocks of plaintext, unless a trailer follows the
  // last, which then holds only as many bytes as the trailer has.
  const std::int64_t body = size - block_count;
  const std::int64_t plain = body % block_count == 0 ? body : body - block_count;
  return plain > 0 ? plain : 0;
}

std::uint64_t encrypt_pass(const RunOptions& options, const Streams& streams,
                           const KeySchedule& schedule) {
  shown_printf("Encrypting from %s to %s\n", options.source_name, options.dest_name);
  while (entropy_pool.fill < entropy_pool_bytes) {
    sample_entropy(entropy_pool.bytes, &entropy_pool.fill);
    check_interrupt();
  }
  if (digest_pool(iv_digest) != 0) fatal(494, "Unexpected I.V. hash error?\n");
  std::memcpy(chain_block, iv_digest, block_bytes);

  const bool keyboard = options.from_keyboard;
  const bool overlay = options.overlay;
  const char* dest = options.dest_name;
  // The set-up reads the first block ahead, which is what lets the in-place mode
  // write the vector over it next.
  read_block_set_up(keyboard, options.echo_char, overlay, streams.input);
  if (overlay) {
    check_read_in_place(streams.input, options.source_name);
    in_place_arm(schedule);
  }
  write_or_fail(false, streams.output, chain_block, block_count, true, 506, dest);
  if (overlay) in_place_written(block_bytes, chain_block);

  std::uint64_t byte_count = 0;
  // Keeping one block back ends every batch 8 bytes before a chunk boundary of the
  // input, so that after the vector each output write ends on one: unaligned
  // writes cost the kernel about 0.3 s more per GiB. (Typed text has no batches.)
  // With the writes on the writer thread the cipher never waits for them. (Not in
  // place: reads and writes of the one stream must stay in one thread's order.)
  const int plan = keyboard || overlay ? -1 : pipeline_plan(false, streams.input, streams.output);
  progress_start(progress_total(streams, false));
  if (plan >= 0 && pipeline_start(streams.output, schedule, plan, 516, dest)) {
    for (;;) {
      std::uint8_t* blocks = nullptr;
      const std::size_t n = read_blocks(false, streams.input, &blocks, bulk_blocks);
      if (n == 0) break;
      std::uint8_t* slot = pipeline_slot();
      if (slot == nullptr) break;  // a write failed
      blowfish_cbc_encrypt(schedule, chain_block, blocks, slot, n);
      pipeline_write(n * block_bytes);
      byte_count += n * block_bytes;
      check_interrupt();
      progress_step(byte_count);
    }
    pipeline_finish();
  }
  for (;;) {
    std::uint8_t* blocks = nullptr;
    const std::size_t n = read_blocks(overlay, streams.input, &blocks, bulk_blocks);
    if (n == 0) break;
    if (overlay) {
      in_place_handed(blocks, n * block_bytes);
      check_read_in_place(streams.input, options.source_name);
    }
    blowfish_cbc_encrypt(schedule, chain_block, blocks, blocks, n);
    if (overlay) in_place_enciphered();
    write_or_fail(false, streams.output, blocks, static_cast<int>(n * block_bytes), overlay, 516,
                  dest);
    if (overlay) in_place_written(n * block_bytes, chain_block);
    byte_count += n * block_bytes;
    check_interrupt();
    progress_step(byte_count);
  }
  int m = 0;
  for (;;) {
    m = read_block(keyboard, options.echo_char, overlay, streams.input, work_block);
    if (overlay) {
      in_place_handed(work_block, static_cast<std::size_t>(m));
      check_read_in_place(streams.input, options.source_name);
    }
    if (m == 0) break;
    byte_count += static_cast<std::uint64_t>(m);
    for (std::size_t i = 0; i < block_bytes; ++i) work_block[i] ^= chain_block[i];
    blowfish_encrypt(schedule, work_block, work_block);
    if (overlay) in_place_enciphered();
    std::memcpy(chain_block, work_block, block_bytes);
    write_or_fail(false, streams.output, work_block, block_count, overlay || m < block_count, 516,
                  dest);
    if (overlay) in_place_written(block_bytes, chain_block);
    if (m < block_count) break;
  }
  if (m > 0 && m < block_count) {
    if (overlay) in_place_handed(nullptr, 0);
    write_or_fail(false, streams.output, iv_digest + block_bytes, m, true, 522, dest);
  } else if (!platform::stream_flush(streams.output)) {
    fatal(516, "Error writing to %s\n", dest);
  }
  return byte_count;
}

std::uint64_t decrypt_pass(const RunOptions& options, const Streams& streams,
                           const KeySchedule& schedule) {
  shown_printf("Decrypting from %s to %s\n", options.source_name, options.dest_name);
  const bool screen = options.to_screen;
  const char* dest = options.dest_name;

  read_block_set_up(false, options.echo_char, false, streams.input);
  if (read_block(false, options.echo_char, false, streams.input, chain_block) < block_count) {
    fatal(533, "Error reading from %s\n", options.source_name);
  }

  // A full block follows each of these, so each is plaintext whole: deciphered in
  // the source's buffer and written from there in one piece, nothing held.
  std::uint64_t byte_count = 0;
  // Worker threads decipher the chunks side by side; the writer puts them out in
  // order. (Not to the screen, where the pager waits for keys.)
  const int plan = screen ? -1 : pipeline_plan(true, streams.input, streams.output);
  progress_start(progress_total(streams, true));
  if (plan >= 0 && pipeline_start(streams.output, schedule, plan, 540, dest)) {
    for (;;) {
      std::uint8_t* slot = pipeline_slot();
      if (slot == nullptr) break;  // a write failed
      // Read straight into the slot: only the first batch, from the set-up's read,
      // is copied.
      std::uint8_t* blocks = nullptr;
      const std::size_t n = read_blocks_into(slot, streams.input, &blocks, bulk_blocks);
      if (n == 0) break;
      if (blocks != slot) std::memcpy(slot, blocks, n * block_bytes);
      std::memcpy(work_block, slot + (n - 1) * block_bytes, block_bytes);
      pipeline_decipher_and_write(n * block_bytes, chain_block);
      std::memcpy(chain_block, work_block, block_bytes);
      byte_count += n * block_bytes;
      check_interrupt();
      progress_step(byte_count);
    }
    read_blocks_into_end();
    pipeline_finish();
  }
  for (;;) {
    std::uint8_t* blocks = nullptr;
    const std::size_t n = read_blocks(false, streams.input, &blocks, bulk_blocks);
    if (n == 0) break;
    blowfish_cbc_decrypt(schedule, chain_block, blocks, blocks, n);
    byte_count += write_or_fail(screen, streams.output, blocks, static_cast<int>(n * block_bytes),
                                false, 540, dest);
    check_interrupt();
    progress_step(byte_count);
  }

  // Each deciphered block of the rest is held back one step: only the next read
  // tells whether it is followed by a trailer, and so how much of it is plaintext.
  bool held = false;
  int l = 0;
  for (;;) {
    l = read_block(false, options.echo_char, false, streams.input, work_block);
    if (l == 0) break;
    if (held) {
      byte_count +=
          write_or_fail(screen, streams.output, plain_block, l, l < block_count, 540, dest);
    } else {
      held = true;
    }
    if (l < block_count) break;
    blowfish_decrypt(schedule, work_block, plain_block);
    for (std::size_t i = 0; i < block_bytes; ++i) plain_block[i] ^= chain_block[i];
    std::memcpy(chain_block, work_block, block_bytes);
  }
  if (held && l == 0) {
    byte_count += write_or_fail(screen, streams.output, plain_block, block_count, true, 555, dest);
  }
  if (screen) pager_finish();
  return byte_count;
}

void wipe_working_state(KeySchedule& schedule) {
  secure_wipe(plain_block, sizeof plain_block);
  secure_wipe(work_block, sizeof work_block);
  secure_wipe(chain_block, sizeof chain_block);
  secure_wipe(iv_digest, sizeof iv_digest);
  wipe_typed_text();
  block_source_wipe();
  secure_wipe(&schedule, sizeof schedule);
}

}  // namespace

void run_passes(RunOptions& options, KeySchedule& schedule) {
  Streams streams = open_streams(options);
  std::uint64_t byte_count = options.mode == RunMode::encrypt
                                 ? encrypt_pass(options, streams, schedule)
                                 : decrypt_pass(options, streams, schedule);
  progress_stop();

  // A read error looks like the end of the input to the pass; reporting the
  // shortened result as done would pass off a truncated output as complete.
  if (streams.input != nullptr && platform::stream_read_failed(streams.input)) {
    fatal(line_read_error, "Error reading from %s\n", options.source_name);
  }
  // Another program changed the file meanwhile: the output holds neither what the
  // file held nor what it holds now. In place, the other program's bytes are in
  // the file too, so it is left as it is.
  if (options.overlay) {
    if (in_place_changed(byte_count)) {
      in_place_disarm();
      fatal(line_changed_in_place, "%s changed during the pass, left as it is\n",
            options.source_name);
    }
  } else if (streams.input != nullptr && input_changed(streams.input)) {
    fatal(line_input_changed, "%s changed while it was being read\n", options.source_name);
  }
  // A run still open to an interrupt stops here while its output is registered,
  // so the incomplete output is rubbed out.
  check_interrupt();
  // An output that received no data (only the vector, or nothing) is not left
  // behind: taken away through its stream while it is still open, so that only
  // the file this run wrote can go, never another that has its name now. A
  // device is left where it is: an empty decryption into /dev/null must not
  // delete it.
  if (byte_count == 0 && streams.output != nullptr) {
    platform::stream_remove(streams.output, options.dest_name);
    // An empty file encrypted in place is removed as any empty output: nothing
    // to put back once it is gone.
    if (options.overlay) in_place_disarm();
  }
  if (streams.input != nullptr && !platform::stream_close(streams.input) &&
      streams.input == streams.output) {
    fatal(line_write_close, "Error writing to %s\n", options.dest_name);
  }
  if (streams.output != nullptr && streams.output != streams.input &&
      !platform::stream_close(streams.output)) {
    fatal(line_write_close, "Error writing to %s\n", options.dest_name);
  }
  if (options.overlay) {
    // The file is complete: from now on nothing may put it back. An interrupt held
    // during the pass ends the run now, leaving the encrypted file in place.
    in_place_finish();
    hold_interrupts(false);
    if (platform::interrupt_pending() != 0) {
      wipe_working_state(schedule);
      check_interrupt();
    }
  }

  wipe_working_state(schedule);
  shown_printf("%s done, %lu characters/bytes%s", program_path_cut(),
               static_cast<unsigned long>(byte_count),
               options.mode == RunMode::encrypt ? " encrypted\n" : " decrypted\n");
  platform::process_exit(0);
}
