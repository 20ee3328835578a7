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

// The bytes of a block, as the int lengths of the source and the sink.
constexpr int block_length = static_cast<int>(block_bytes);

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
                              const char* source, ErrorPoint<message_cannot_write> error) {
  platform::Stream* output = platform::stream_open(name, platform::StreamMode::create, permissions);
  if (output == nullptr) fatal(error, name);
  if (input != nullptr && platform::stream_same_file(input, output)) {
    fatal(error_names_equal, source, name);
  }
  if (!platform::stream_lock(output, true) || !platform::stream_truncate(output)) {
    fatal(error, name);
  }
  return output;
}

// Opens the streams of the mode, registers a new output for rub-out and sets up
// the block sink for where the pass writes.
Streams open_streams(RunOptions& options) {
  Streams streams;
  if (options.from_keyboard) {
    options.dest_name = options.source_name;
    options.source_name = "keyboard";
    streams.output = open_output(options.dest_name, typed_text_permissions, nullptr, nullptr,
                                 error_typed_output_open);
    register_output(streams.output, options.dest_name);
  } else if (options.to_screen) {
    streams.input = open_locked(options.source_name, platform::StreamMode::read, false);
    if (streams.input == nullptr) fatal(error_screen_input_open, options.source_name);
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
    return streams;
  } else if (options.overlay) {
    // From here until the file is complete and closed an interrupt waits: stopping
    // in between would leave the file neither plaintext nor ciphertext.
    hold_interrupts(true);
    streams.input = open_locked(options.source_name, platform::StreamMode::update, true);
    if (streams.input == nullptr) fatal(error_in_place_open, options.source_name);
    in_place_prepare(streams.input, options.source_name);
    streams.output = streams.input;
    options.dest_name = options.source_name;
    // Never registered for rub-out: it is the user's only copy. From the vector
    // on, a failure puts it back as it was instead (encrypt_pass).
  } else {
    streams.input = open_locked(options.source_name, platform::StreamMode::read, false);
    if (streams.input == nullptr) fatal(error_input_open, options.source_name);
    const std::uint32_t permissions = platform::stream_permissions(streams.input) & read_write_bits;
    streams.output = open_output(options.dest_name, permissions, streams.input, options.source_name,
                                 error_output_open);
    register_output(streams.output, options.dest_name);
  }
  block_sink_set_up_file(streams.output);
  return streams;
}

// What a pass works with, fixed once the streams are open.
struct Pass {
  const KeySchedule& schedule;
  Streams streams;
  const char* source;  // the names the messages give
  const char* dest;
  bool decrypt;
  bool overlay;  // encrypting in place: the way back is kept step by step
  bool screen;   // decrypting to the screen, through the pager
};

// The error of a write of whole blocks: 516 encrypting, 540 decrypting.
WriteError bulk_write_error(const Pass& pass) {
  return pass.decrypt ? error_plaintext_write : error_cipher_block_write;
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

// Writes length bytes or ends the run with error, the error of that write point,
// and returns the count written. Output is written in large pieces; flushing at the
// points where the file format changes keeps each error's line number tied to
// what could not be written. (In place every write is flushed: the way back
// must know what reached the file.) The screen has no stream to flush.
std::uint64_t write_or_fail(const Pass& pass, const std::uint8_t* data, int length, bool flush,
                            WriteError error) {
  const int written = write_block(data, length);
  platform::Stream* output = pass.streams.output;
  if (written < length || (flush && output != nullptr && !platform::stream_flush(output))) {
    fatal(error, pass.dest);
  }
  return static_cast<std::uint64_t>(written);
}

// A read error looks like the end of the input to the source. In place it must
// stop the pass before the next write: that would go over input bytes never read,
// and the way back could not give them back.
void check_read_in_place(const Pass& pass) {
  if (platform::stream_read_failed(pass.streams.input)) fatal(error_input_read, pass.source);
}

// The way back's bookkeeping (driver/in_place.h), in place only: bytes input bytes
// handed out at blocks, those blocks now ciphertext, bytes more on the file whole.
void note_handed(const Pass& pass, std::uint8_t* blocks, std::size_t bytes) {
  if (!pass.overlay) return;
  in_place_handed(blocks, bytes);
  check_read_in_place(pass);
}
void note_enciphered(const Pass& pass) {
  if (pass.overlay) in_place_enciphered();
}
void note_written(const Pass& pass, std::size_t bytes) {
  if (pass.overlay) in_place_written(bytes, chain_block);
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
std::int64_t progress_total(const Pass& pass) {
  const Streams& streams = pass.streams;
  if (streams.input == nullptr || streams.output == nullptr) return 0;
  if (!platform::stream_is_regular(streams.input) || !platform::stream_is_regular(streams.output)) {
    return 0;
  }
  const std::int64_t size = platform::stream_size(streams.input);
  if (!pass.decrypt) return size;
  // After the vector: whole blocks of plaintext, unless a trailer follows the
  // last, which then holds only as many bytes as the trailer has.
  const std::int64_t body = size - block_length;
  const std::int64_t plain = body % block_length == 0 ? body : body - block_length;
  return plain > 0 ? plain : 0;
}

// After each batch of the bulk: an interrupt is noticed, the progress line drawn.
void batch_done(std::uint64_t count) {
  check_interrupt();
  progress_step(count);
}

// The bulk on threads, each batch in a slot of the pipeline. Encrypting, the main
// thread enciphers it into the slot and the writer thread writes it, so the
// cipher never waits for the writes; decrypting, worker threads decipher the
// batches side by side and the writer puts them out in order. Returns count and
// the bytes of the batches.
std::uint64_t bulk_on_threads(const Pass& pass, std::uint64_t count) {
  for (;;) {
    std::uint8_t* slot = pipeline_slot();
    if (slot == nullptr) break;  // a write failed
    // Decrypting, the batch is read straight into the slot, where the workers
    // decipher it (only the first, from the set-up's read, is copied). Encrypting,
    // it is read into the source's chunk, which stays in the cache, and enciphered
    // from there: read into the slots, which take turns, the pass took 3% longer.
    std::uint8_t* blocks = nullptr;
    const std::size_t n = pass.decrypt ? read_blocks_into(slot, &blocks, block_source_chunk_blocks)
                                       : read_blocks(&blocks, block_source_chunk_blocks);
    if (n == 0) break;
    const std::size_t bytes = n * block_bytes;
    if (pass.decrypt) {
      if (blocks != slot) std::memcpy(slot, blocks, bytes);
      // The workers decipher the slot in place: the next chaining value, its last
      // cipher block, is taken before they can.
      std::memcpy(work_block, slot + bytes - block_bytes, block_bytes);
      pipeline_decipher_and_write(bytes, chain_block);
      std::memcpy(chain_block, work_block, block_bytes);
    } else {
      blowfish_cbc_encrypt(pass.schedule, chain_block, blocks, slot, n);
      pipeline_write(bytes);
    }
    count += bytes;
    batch_done(count);
  }
  read_blocks_into_end();
  pipeline_finish();
  return count;
}

// The bulk on the main thread alone, each batch ciphered in the source's buffer
// and written from there. Returns count and the bytes of the batches.
std::uint64_t bulk_on_one_thread(const Pass& pass, std::uint64_t count) {
  for (;;) {
    std::uint8_t* blocks = nullptr;
    const std::size_t n = read_blocks(&blocks, block_source_chunk_blocks);
    if (n == 0) return count;
    const std::size_t bytes = n * block_bytes;
    note_handed(pass, blocks, bytes);
    if (pass.decrypt) {
      blowfish_cbc_decrypt(pass.schedule, chain_block, blocks, blocks, n);
    } else {
      blowfish_cbc_encrypt(pass.schedule, chain_block, blocks, blocks, n);
      note_enciphered(pass);
    }
    count +=
        write_or_fail(pass, blocks, static_cast<int>(bytes), pass.overlay, bulk_write_error(pass));
    note_written(pass, bytes);
    batch_done(count);
  }
}

// The bulk of a pass: the batches of whole blocks that the source hands out
// (read_blocks), each followed by a full block more, so that each is ciphertext
// or plaintext whole and goes out at once. Returns the bytes of the batches.
// Threads where they pay (pipeline_plan): never for typed text, the screen or in
// place, where reads and writes of the one stream must stay in one thread's order.
std::uint64_t run_bulk(const Pass& pass) {
  const int plan = pipeline_plan(pass.decrypt, pass.streams.input, pass.streams.output);
  progress_start(progress_total(pass));
  std::uint64_t count = 0;
  if (plan >= 0 && pipeline_start(pass.schedule, plan, bulk_write_error(pass), pass.dest)) {
    count = bulk_on_threads(pass, count);
  }
  return bulk_on_one_thread(pass, count);
}

// The rest of the input after the bulk, a block at a time: the last full block
// and a short one, or all of the typed text. Adds the bytes read to *count and
// returns the short block's length (0 when the input ended on a block boundary).
int encrypt_tail(const Pass& pass, std::uint64_t* count) {
  for (;;) {
    const int length = read_block(work_block);
    note_handed(pass, work_block, static_cast<std::size_t>(length));
    if (length == 0) return 0;
    *count += static_cast<std::uint64_t>(length);
    blowfish_cbc_encrypt(pass.schedule, chain_block, work_block, work_block, 1);
    note_enciphered(pass);
    const bool short_block = length < block_length;
    write_or_fail(pass, work_block, block_length, pass.overlay || short_block,
                  error_cipher_block_write);
    note_written(pass, block_bytes);
    if (short_block) return length;
  }
}

std::uint64_t encrypt_pass(const Pass& pass, const RunOptions& options) {
  shown_printf("Encrypting from %s to %s\n", pass.source, pass.dest);
  while (entropy_pool.fill < entropy_pool_bytes) {
    sample_entropy(entropy_pool.bytes, &entropy_pool.fill);
    check_interrupt();
  }
  if (digest_pool(iv_digest) != 0) fatal(error_vector_hash);
  std::memcpy(chain_block, iv_digest, block_bytes);

  // The set-up reads the first block ahead, which is what lets the in-place mode
  // write the vector over it next.
  if (options.from_keyboard) {
    block_source_set_up_keyboard(options.echo_char);
  } else if (pass.overlay) {
    block_source_set_up_overlay(pass.streams.input);
    check_read_in_place(pass);
    in_place_arm(pass.schedule);
  } else {
    block_source_set_up_file(pass.streams.input);
  }
  write_or_fail(pass, chain_block, block_length, true, error_vector_write);
  note_written(pass, block_bytes);

  // Keeping one block back ends every batch 8 bytes before a chunk boundary of the
  // input, so that after the vector each output write ends on one: unaligned
  // writes cost the kernel about 0.3 s more per GiB.
  std::uint64_t count = run_bulk(pass);
  const int tail_length = encrypt_tail(pass, &count);
  if (tail_length > 0) {
    // In place nothing is in flight now: the short block's write cleared it.
    write_or_fail(pass, iv_digest + block_bytes, tail_length, true, error_trailer_write);
  } else if (!platform::stream_flush(pass.streams.output)) {
    fatal(error_cipher_block_write, pass.dest);
  }
  return count;
}

// What the bulk left, a block at a time. Each deciphered block is held back one
// step: only the next read tells whether a trailer follows it, and so how much of
// it is plaintext. Returns the bytes written.
std::uint64_t decrypt_tail(const Pass& pass) {
  std::uint64_t count = 0;
  bool held = false;
  for (;;) {
    const int length = read_block(work_block);
    if (length == 0) break;
    if (held) {
      count +=
          write_or_fail(pass, plain_block, length, length < block_length, error_plaintext_write);
    }
    held = true;
    if (length < block_length) return count;  // the trailer, never deciphered
    blowfish_cbc_decrypt(pass.schedule, chain_block, work_block, plain_block, 1);
  }
  // The input ended on a block boundary: the block held is plaintext whole.
  if (held) count += write_or_fail(pass, plain_block, block_length, true, error_last_block_write);
  return count;
}

std::uint64_t decrypt_pass(const Pass& pass) {
  shown_printf("Decrypting from %s to %s\n", pass.source, pass.dest);
  block_source_set_up_file(pass.streams.input);
  if (read_block(chain_block) < block_length) fatal(error_no_vector, pass.source);
  std::uint64_t count = run_bulk(pass);
  count += decrypt_tail(pass);
  if (pass.screen) pager_finish();
  return count;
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
  const Streams streams = open_streams(options);
  const bool decrypt = options.mode == RunMode::decrypt;
  const Pass pass{schedule, streams,         options.source_name, options.dest_name,
                  decrypt,  options.overlay, options.to_screen};
  const std::uint64_t byte_count = decrypt ? decrypt_pass(pass) : encrypt_pass(pass, options);
  progress_stop();

  // A read error looks like the end of the input to the pass; reporting the
  // shortened result as done would pass off a truncated output as complete.
  if (streams.input != nullptr && platform::stream_read_failed(streams.input)) {
    fatal(error_input_read, options.source_name);
  }
  // Another program changed the file meanwhile: the output holds neither what the
  // file held nor what it holds now. In place, the other program's bytes are in
  // the file too, so it is left as it is.
  if (options.overlay) {
    if (in_place_changed(byte_count)) {
      in_place_disarm();
      fatal(error_changed_in_place, options.source_name);
    }
  } else if (streams.input != nullptr && input_changed(streams.input)) {
    fatal(error_input_changed, options.source_name);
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
    fatal(error_output_close, options.dest_name);
  }
  if (streams.output != nullptr && streams.output != streams.input &&
      !platform::stream_close(streams.output)) {
    fatal(error_output_close, options.dest_name);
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
