#include "safety/fatal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "safety/shown_text.h"
#include "safety/typed_text.h"
#include "safety/wipe.h"

namespace {

// What the fatal exit must clean up. The stream stays its registrant's; the name
// is the registry's own copy, held whole whatever its length. A file name is not
// secret, so a heap copy is fine.
struct CleanupRegistry {
  platform::Stream* stream = nullptr;
  char* name = nullptr;  // null or "" means none
};

CleanupRegistry registry;

// The secrets an error or an interrupt can meet while they still hold what was
// typed or given: the key text and its confirmation, the key schedule, the
// pager's cut-off character. They are wiped whole, whoever owns them, and the
// fatal exit needs to know nothing of their types.
struct SecretBuffer {
  void* data;
  std::size_t bytes;
};
constexpr std::size_t secret_buffer_slots = wipe_on_fatal_limit;
SecretBuffer secret_buffers[secret_buffer_slots];
std::size_t secret_buffer_count = 0;

char* program_name_copy = nullptr;
void (*stop_first)() = nullptr;
void (*after_message)() = nullptr;
bool interrupts_held = false;

// A copy of text on the heap, or null for null text. Running out of memory for a
// short name is beyond recovery, and carrying on without the copy would leave an
// output that no later error could rub out, so that ends the process.
char* copy_text(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  const std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy == nullptr) {
    std::abort();
  }
  std::memcpy(copy, text, size);
  return copy;
}

void replace_text(char*& slot, const char* text) {
  char* copy = copy_text(text);
  std::free(slot);
  slot = copy;
}

// Overwriting words go out low byte first, one word per write.
constexpr std::size_t word_bytes = 2;
constexpr int rub_out_passes = 3;

std::uint16_t pass_word(int pass) {
  switch (pass) {
    case 1: return 0xFFFF;
    case 2: return static_cast<std::uint16_t>(platform::random_next());
    default: return 0x0000;
  }
}

}  // namespace

// see safety/fatal.h
void wipe_registered_secrets() {
  wipe_typed_text();
  for (std::size_t i = 0; i < secret_buffer_count; ++i) {
    secure_wipe(secret_buffers[i].data, secret_buffers[i].bytes);
  }
}

// see safety/fatal.h
void fatal_detail::report_and_exit(int line, const char* format, ...) {
  // A read or write that an interrupt cut short fails, and its caller ends the
  // run with its own error; the interrupt is the cause, and is what is reported.
  const bool interrupted =
      line != error_interrupted.line && !interrupts_held && platform::interrupt_pending() != 0;
  // From here to the exit nothing gives way to a signal: the stop, the message
  // and the rub-out are done whole, whatever arrives meanwhile (SIGKILL aside).
  // An error that the stop meets (a write that had already failed) came first:
  // held, it is reported as it is.
  interrupts_held = true;
  platform::interrupts_hold(true);
  if (stop_first != nullptr) {
    void (*stop)() = stop_first;
    stop_first = nullptr;  // once, also if the stop itself ends in an error
    stop();
  }
  // The program's name and the message's file names are shown, not obeyed.
  if (interrupted) {
    shown_printf("%s(%d) error: %s", program_name(), error_interrupted.line,
                 error_interrupted.message);
  } else {
    shown_printf("%s(%d) error: ", program_name(), line);
    std::va_list args;
    va_start(args, format);
    shown_vprintf(format, args);
    va_end(args);
  }
  if (after_message != nullptr) {
    void (*call)() = after_message;
    after_message = nullptr;  // once
    call();
  }

  wipe_registered_secrets();

  const bool named = registry.name != nullptr && registry.name[0] != '\0';
  if (registry.stream != nullptr) {
    // The stream is kept open until its file has been overwritten: the rub-out goes
    // through its descriptor, which still leads to the file that was written, even
    // if the name was renamed away and given to another file meanwhile. A device,
    // FIFO or socket is never overwritten or deleted: run as root, removing the
    // output could delete /dev/null.
    if (named && platform::stream_is_regular(registry.stream)) {
      rub_out_file(registry.stream, registry.name,
                   platform::stream_written_extent(registry.stream));
    }
    platform::stream_close(registry.stream);
  } else if (named && platform::file_is_regular(registry.name)) {
    // A name alone (no stream was opened) has nothing written to overwrite.
    platform::file_remove(registry.name);
  }

  // The callees of whoever met the error may have left key material in the
  // stack below this frame.
  scrub_stack();
  platform::process_exit(1);
}

// see safety/fatal.h
void fatal_register_stream(platform::Stream* stream) { registry.stream = stream; }

// see safety/fatal.h
void fatal_register_name(const char* name) { replace_text(registry.name, name); }

// see safety/fatal.h
void fatal_calls_first(void (*stop)()) { stop_first = stop; }

// see safety/fatal.h
void fatal_calls_after_message(void (*call)()) { after_message = call; }

// see safety/fatal.h
void check_interrupt() {
  if (!interrupts_held && platform::interrupt_pending() != 0) {
    fatal(error_interrupted);
  }
}

// see safety/fatal.h
void hold_interrupts(bool hold) {
  interrupts_held = hold;
  platform::interrupts_hold(hold);
}

// see safety/fatal.h
void set_program_name(const char* name) { replace_text(program_name_copy, name); }

// see safety/fatal.h
const char* program_name() { return program_name_copy != nullptr ? program_name_copy : ""; }

// see safety/fatal.h
void rub_out_file(platform::Stream* stream, const char* name, std::int64_t length) {
  // Bytes written where nothing can find them again (among another writer's on a
  // shared standard output) stay: what can be found is overwritten all the same.
  bool whole = platform::stream_written_traced(stream);
  if (length > 0) {
    for (int pass = 1; pass <= rub_out_passes; ++pass) {
      // In place, from where the stream began, not truncated: a truncated file
      // gives its old blocks back to the file system with the data still on them.
      if (!platform::stream_overwrite_begin(stream)) {
        whole = false;
        break;  // nothing can be overwritten: the passes left would fail alike
      }
      if (pass == 2) {
        platform::random_seed(static_cast<std::uint16_t>(platform::calendar_seconds() & 0xFFFFu));
      }
      std::int64_t written = 0;
      while (written < length) {
        const std::uint16_t word = pass_word(pass);
        const std::uint8_t bytes[word_bytes] = {static_cast<std::uint8_t>(word & 0xFFu),
                                                static_cast<std::uint8_t>(word >> 8)};
        // Exactly the bytes written, never one more: the last word of an odd
        // length is cut to its first byte. Rounded up, the pass would grow the
        // file by a byte nobody wrote, and fail for it at a file size limit that
        // the run's own bytes met exactly.
        const std::size_t due = length - written < static_cast<std::int64_t>(word_bytes)
                                    ? static_cast<std::size_t>(length - written)
                                    : word_bytes;
        const std::size_t count = platform::stream_write(stream, bytes, due);
        if (count == 0) {
          whole = false;
          break;  // the disk is full or failing; the next pass still tries
        }
        written += static_cast<std::int64_t>(count);
      }
      // Synced before the next pass, so that each pass reaches the device rather
      // than being merged with the next one in the page cache.
      if (!platform::stream_sync(stream)) whole = false;
    }
  }
  // Part of what was written may still be on the disk: the user has to know.
  if (!whole) shown_printf("Warning: Unable to rub out incomplete output file %s\n", name);
  platform::stream_remove(stream, name);
}

// see safety/fatal.h
void wipe_on_fatal(void* data, std::size_t bytes) {
  for (std::size_t i = 0; i < secret_buffer_count; ++i) {
    if (secret_buffers[i].data == data) {
      secret_buffers[i].bytes = bytes;
      return;
    }
  }
  // The slots are for a few fixed buffers that live for the whole run; running
  // out is a programming error, not something a run can meet.
  if (secret_buffer_count == secret_buffer_slots) std::abort();
  secret_buffers[secret_buffer_count++] = SecretBuffer{data, bytes};
}

// see safety/fatal.h
void wipe_on_fatal_clear() { secret_buffer_count = 0; }
