// The message stream in front of descriptor 2 and its status line (see the
// message stream in platform.h).
#include "platform/posix/messages.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "platform/platform.h"
#include "platform/posix/signals.h"

namespace platform {
namespace {

using posix::write_all;

// ---- message stream

// Buffered, so that showing a message costs no system call per byte; flushed at
// every point where the user could tell it from unbuffered output (platform.h).
constexpr std::size_t message_capacity = 8192;

struct MessageStream {
  unsigned char bytes[message_capacity];
  std::size_t fill = 0;
  bool failed = false;
};
MessageStream messages;

void status_erase();

bool message_flush() {
  if (messages.fill > 0) {
    const std::size_t n = messages.fill;
    if (!messages.failed) status_erase();
    if (!messages.failed && write_all(2, messages.bytes, n) != n) messages.failed = true;
    secure_wipe(messages.bytes, n);  // it may have held plaintext
    messages.fill = 0;
  }
  return !messages.failed;
}

bool message_append(const void* data, std::size_t n) {
  if (messages.failed) return false;
  if (messages.fill + n > message_capacity && !message_flush()) return false;
  if (n >= message_capacity) {
    status_erase();
    if (write_all(2, data, n) != n) messages.failed = true;
    return !messages.failed;
  }
  std::memcpy(messages.bytes + messages.fill, data, n);
  messages.fill += n;
  if (messages.fill == message_capacity) return message_flush();
  return true;
}

// ---- status line

// Erased before anything else is written, the status line leaves the screen as if
// it had never been there. In the background it is neither drawn nor erased: a job
// moved there is never stopped by a write it did not need, and the line where the
// cursor then is belongs to the shell. One column less than the terminal's width
// keeps it from wrapping.
struct StatusLine {
  bool looked = false;    // the message stream and TERM have been looked at
  bool possible = false;  // standard error is a terminal that can take one
  bool shown = false;     // drawn and not erased since
};
StatusLine status_line;

// Back to the start of the row, then clear to its end: nothing of the line, nor
// of what the terminal echoed after it, is left on the row.
constexpr char status_start[] = "\r";
constexpr char status_end[] = "\x1b[K";
constexpr char status_erase_text[] = "\r\x1b[K";
constexpr int columns_unknown = 80;  // a terminal that does not tell its width

bool status_possible() {
  if (!status_line.looked) {
    status_line.looked = true;
    // A dumb terminal (an editor's shell buffer, a serial console) may not know
    // the sequence that clears the row, and would show it.
    const char* term = std::getenv("TERM");
    status_line.possible =
        ::isatty(2) == 1 && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
  }
  return status_line.possible && !messages.failed;
}

// Standard error's terminal is ours to write on now: it is the controlling one
// and our process group has it. A job in the background (started with &, or
// moved there with Ctrl-Z and bg) does not, and under stty tostop a write would
// stop it.
bool status_in_foreground() {
  const pid_t group = ::tcgetpgrp(2);
  return group != -1 && group == ::getpgrp();
}

// Holds the stop signals from the foreground test to the end of the write that
// relies on it. Otherwise a Ctrl-Z in between, then bg, would let the write
// reach a terminal we have lost, and with tostop the job would stop again for a
// line nobody wanted. Held, SIGTTOU also lets through the write that a stop by
// SIGSTOP (which nothing can hold) moved to the background: one line drawn in
// the wrong place at worst, never a process stopped.
struct StopsHeld {
  sigset_t before;
  StopsHeld() { ::pthread_sigmask(SIG_BLOCK, &posix::stop_signal_set(), &before); }
  ~StopsHeld() { ::pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
};

int status_columns_now() {
  if (!status_possible() || !status_in_foreground()) return 0;
  winsize size{};
  const int columns = ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? static_cast<int>(size.ws_col)
                          : columns_unknown;
  return columns - 1;
}

void status_erase() {
  if (!status_line.shown) return;
  status_line.shown = false;
  const StopsHeld stops_held;
  if (status_in_foreground()) write_all(2, status_erase_text, sizeof status_erase_text - 1);
}

void status_draw(const char* text, std::size_t n) {
  const StopsHeld stops_held;
  const int columns = status_columns_now();
  if (n == 0 || columns <= 0 || n > static_cast<std::size_t>(columns)) {
    status_erase();
    return;
  }
  // One write, so that the terminal never shows half a line.
  char line[256];
  std::size_t written = 0;
  const std::size_t length = sizeof status_start - 1 + n + sizeof status_end - 1;
  if (length <= sizeof line) {
    std::memcpy(line, status_start, sizeof status_start - 1);
    std::memcpy(line + sizeof status_start - 1, text, n);
    std::memcpy(line + sizeof status_start - 1 + n, status_end, sizeof status_end - 1);
    written = write_all(2, line, length);
  } else {
    written = write_all(2, status_start, sizeof status_start - 1);
    written += write_all(2, text, n);
    written += write_all(2, status_end, sizeof status_end - 1);
  }
  // A write that an interrupt cut short may have left part of the line, or left
  // the one before it in place: both are erased later all the same.
  if (written > 0) status_line.shown = true;
}

}  // namespace

// ---- the platform calls

bool msg_write(const void* data, std::size_t n) { return message_append(data, n); }

bool msg_putc(int c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return message_append(&byte, 1);
}

bool msg_vprintf(const char* format, std::va_list args) {
  if (!message_flush()) return false;
  // Format straight into the (now empty) buffer; only text longer than the buffer
  // needs memory of its own.
  std::va_list again;
  va_copy(again, args);
  const int length =
      std::vsnprintf(reinterpret_cast<char*>(messages.bytes), message_capacity, format, args);
  bool ok = length >= 0;
  if (ok && static_cast<std::size_t>(length) < message_capacity) {
    messages.fill = static_cast<std::size_t>(length);
  } else {
    secure_wipe(messages.bytes, message_capacity);
    if (ok) {
      const std::size_t size = static_cast<std::size_t>(length) + 1;
      char* text = static_cast<char*>(std::malloc(size));
      ok = text != nullptr;
      if (ok) {
        std::vsnprintf(text, size, format, again);
        ok = message_append(text, size - 1);
        secure_wipe(text, size);
        std::free(text);
      }
    }
  }
  va_end(again);
  return message_flush() && ok;
}

bool msg_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const bool ok = msg_vprintf(format, args);
  va_end(args);
  return ok;
}

bool msg_flush() { return message_flush(); }

bool msg_is_terminal() { return ::isatty(2) == 1; }

TerminalSize msg_terminal_size() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) != 0) return TerminalSize{};
  return TerminalSize{size.ws_row, size.ws_col};
}

int msg_status_columns() { return status_columns_now(); }

void msg_status(const char* text, std::size_t n) {
  message_flush();  // what came before goes out first, in order
  status_draw(text, n);
}

void msg_status_clear() { status_erase(); }

void posix::messages_wipe() { secure_wipe(messages.bytes, message_capacity); }

}  // namespace platform
