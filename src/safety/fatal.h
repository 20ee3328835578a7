// The one exit for errors, and the record of what it must clean up.
//
// fatal(error, values...) ends the run: it writes "<program_name>(<line>) error: "
// and the error's message (safety/errors.h) filled with the values, wipes the
// typed text and every buffer given to wipe_on_fatal, closes the registered
// output stream, rubs out the registered output file, clears the stack below
// itself and exits with status 1. It NEVER returns, and it holds interrupts from
// its first step to the exit.
//
// Module state: the registered output stream and the registry's own copy of the
// output name, the buffers to wipe, the program name, the two calls fatal makes
// on its way (fatal_calls_first, fatal_calls_after_message) and whether
// interrupts are held. Everything starts empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "safety/errors.h"

namespace fatal_detail {
// Reached only through fatal, which gives it the line and message of one row.
[[noreturn]] void report_and_exit(int line, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
}  // namespace fatal_detail

// Ends the run with error (a row of safety/errors.h). The values MUST match the
// message's conversions: the compiler checks them at each call. An error met
// while an interrupt is noted and not held is REPORTED as error_interrupted
// instead. A line below 0 ends the run like any other.
template <const char* Message, typename... Values>
[[noreturn]] inline void fatal(ErrorPoint<Message> error, Values... values) {
  fatal_detail::report_and_exit(error.line, Message, values...);
}

// Registers the output stream (null: none), replacing an earlier one. From then on
// a fatal error rubs out its file, when that is a regular file, through the stream,
// and then closes it; any other output is only closed.
void fatal_register_stream(platform::Stream* stream);
// Registers the output file name (copied whole; null or "": none), replacing an
// earlier one. A name with no stream registered is only deleted, when it leads to a
// regular file.
void fatal_register_name(const char* name);
// Empties both output entries: from then on an error rubs nothing out.
inline void fatal_forget_output() {
  fatal_register_stream(nullptr);
  fatal_register_name(nullptr);
}

// Adds a buffer (data, bytes) that every fatal exit wipes whole, whatever it holds
// then; the same data again only updates bytes. At most wipe_on_fatal_limit
// buffers: one more is a programming error and aborts.
constexpr std::size_t wipe_on_fatal_limit = 8;
void wipe_on_fatal(void* data, std::size_t bytes);
// Empties that list (for harnesses that run many runs in one process).
void wipe_on_fatal_clear();

// stop (null: none) is called first by the next fatal error, once, on the thread
// that called fatal, before anything is written.
void fatal_calls_first(void (*stop)());
// call (null: none) is called by the next fatal error, once, after its message and
// before any wipe, with interrupts held; it MAY write messages and MUST NOT end
// the run.
void fatal_calls_after_message(void (*call)());

// Wipes what the fatal exit wipes (the typed text, the buffers given to
// wipe_on_fatal), for the other way out of an unfinished run: the usage text.
void wipe_registered_secrets();

// Ends the run with error_interrupted when a signal has been noted, unless
// interrupts are held; RETURNS otherwise.
void check_interrupt();
// Holds interrupts (true) or releases them (false), here and in the platform
// (platform::interrupts_hold). Releasing does not end the run: call check_interrupt.
void hold_interrupts(bool hold);

// The short program name that starts every fatal message (copied whole).
void set_program_name(const char* name);
// RETURNS the name set, "" until one is.
const char* program_name();

// Overwrites the file behind stream three times (0xFFFF words, pseudo-random words
// seeded with the calendar time's low 16 bits, 0x0000 words; low byte first), each
// pass exactly length bytes from where the stream began, then flushed and synced.
// A pass that cannot begin skips the passes left; a write that writes nothing ends
// its pass only. Then removes name if it still leads to that file. A length of 0
// or less only removes. One warning, after the passes, when any byte could not be
// overwritten or synced. Only fatal calls it.
void rub_out_file(platform::Stream* stream, const char* name, std::int64_t length);
