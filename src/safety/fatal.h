// The one exit for errors, and the record of what it must clean up.
//
// fatal(line, format, ...) writes "<program_name>(<line>) error: " and the
// message, wipes the typed-text buffer and the registered key schedule, closes
// the registered output stream (its position is the length written), rubs out
// the registered output file (three overwriting passes, then deletion) and exits
// with status 1. It never returns.
//
// The registration forms take a negative code in place of the line and return at
// once: -1 the key schedule, -2 the output stream, -3 the output file name (copied
// whole). A registration replaces an earlier one under the same code; any other
// negative code is ignored, and so is an item given under another item's code.
// A null schedule or stream, or a null or empty name, empties the entry. Only
// regular files are ever overwritten or deleted: when a stream is registered its
// open file decides, and the rub-out goes through it (rub_out_file) before it is
// closed; a name registered without a stream is only deleted, when it is a regular
// file. Any other output is only closed.
//
// The error form always ends the run, also when given a negative line (only the
// typed forms register). Before the exit it also clears the stack below itself.
// An error met while an interrupt is noted and not held is reported as the
// interrupt (line_interrupted): a read, write or open that the signal cut short
// fails, and the signal is the cause. From its start the fatal exit holds
// interrupts, so that its message and the rub-out are never cut short.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blowfish.h"
#include "platform/platform.h"

constexpr int register_schedule = -1;
constexpr int register_stream = -2;
constexpr int register_name = -3;

// Lines of the errors this platform adds to the designed ones.
constexpr int line_write_close = 562;  // the output could not be flushed or closed
constexpr int line_no_room = 476;      // no room to grow a file encrypted in place
constexpr int line_read_error = 536;   // the input could not be read to its end
constexpr int line_interrupted = 600;  // a signal that ends the run (SIGINT, SIGTERM ...)

// Another program changed a file while the run read it: the input (570), the file
// encrypted in place (571).
constexpr int line_input_changed = 570;
constexpr int line_changed_in_place = 571;

// The output file name as registered, a type of its own so that it cannot be
// mistaken for a format text.
struct OutputName {
  const char* text;
};

[[noreturn]] void fatal(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fatal(int code, KeySchedule* schedule);
void fatal(int code, platform::Stream* stream);
void fatal(int code, OutputName name);

// The registration forms with their codes filled in, which is how the code
// registers: a code that does not match its item would be ignored without a word.
inline void fatal_register_schedule(KeySchedule* schedule) { fatal(register_schedule, schedule); }
inline void fatal_register_stream(platform::Stream* stream) { fatal(register_stream, stream); }
inline void fatal_register_name(const char* name) { fatal(register_name, OutputName{name}); }
// Empties the output entries: from then on an error rubs nothing out.
inline void fatal_forget_output() {
  fatal_register_stream(nullptr);
  fatal_register_name(nullptr);
}

// Names a function that the error form of fatal calls before anything else (one
// at a time; null for none). The passes stop and join their threads with it, so
// that nothing writes to the output or holds plaintext any more while the exit
// reports, wipes and rubs out. It runs on the thread that called fatal.
void fatal_calls_first(void (*stop)());

// Names a function that the error form of fatal calls once its message is out and
// before it wipes anything (one at a time; null for none): the pass that encrypts
// in place puts the file back with it, which takes the key schedule. It runs
// with interrupts held; it may write messages of its own, and must not end the
// run itself.
void fatal_calls_after_message(void (*call)());

// Adds a buffer of the caller's (a key or pass-phrase text) that every fatal exit
// wipes whole, whatever it holds at the time. Registering the same buffer again
// only updates its size. For a few fixed buffers: the slots do not grow.
void wipe_on_fatal(void* data, std::size_t bytes);

// Wipes what the fatal exit wipes (the typed text, the buffers given to
// wipe_on_fatal, the registered schedule), for the other way out of a run that
// has not finished: the usage text.
void wipe_registered_secrets();

// Ends the run with the interrupt error (line_interrupted, "Interrupted,
// quitting") when a signal has been noted, unless interrupts are held (the
// in-place pass holds them until the file is complete: the signals are blocked
// meanwhile, see platform::interrupts_hold). Releasing the hold does not itself
// end the run: the caller calls check_interrupt after releasing.
void check_interrupt();
void hold_interrupts(bool hold);

// The short program name that starts every fatal message, set at start-up (the
// text is copied whole). "" until set.
void set_program_name(const char* name);
const char* program_name();

// Overwrites the file behind the open stream three times (0xFFFF words, seeded
// pseudo-random words, 0x0000 words, low byte first; exactly length bytes, the
// last word cut to its low byte when length is odd, so the file never grows), each pass
// written through the stream in place from where it began, flushed and synced;
// then removes name if it still leads to that file (stream_remove: a name that
// leads elsewhere now is left alone). A length of 0 or less only removes. When a
// pass cannot begin (the passes left are skipped), or could not be written or
// synced whole, the one warning says so after the passes; a write that writes
// nothing ends its pass, and the next pass still runs. Only fatal calls it.
void rub_out_file(platform::Stream* stream, const char* name, std::int64_t length);
