// The POSIX console: standard input through one buffer of our own, the terminal's
// keystroke mode and job control around it, and the console output. Each read
// first shows the messages (messages.cpp) and gives way to a noted signal
// (signals.cpp).
#include "platform/posix/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "base/bytes.h"
#include "platform/platform.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/signals.h"

namespace platform {
namespace {

using posix::write_all;

// ---- terminal

struct Terminal {
  bool known = false;      // is_tty has been looked up
  bool is_tty = false;     // standard input is a terminal
  bool saved = false;      // original holds the settings from the first keys_begin
  bool keys_mode = false;  // non-canonical, no-echo mode is set
  termios original{};
  termios keys{};  // the keystroke mode, made from original
  // Where console_put writes on a terminal: descriptor 0 itself, or one opened
  // for it and ours to close; -1 not yet looked up.
  int output_fd = -1;
};
Terminal terminal;
// The terminal should be in the keystroke mode now: what the job-control
// handlers look at. Set before the mode is set and cleared, with the stop
// signals blocked, before it is restored.
volatile sig_atomic_t keys_wanted = 0;

bool stdin_is_tty() {
  if (!terminal.known) {
    terminal.is_tty = ::isatty(0) == 1;
    terminal.known = true;
  }
  return terminal.is_tty;
}

// A change of settings that a stop cuts short is made again once continued.
int set_terminal(const termios& settings) {
  int r;
  do {
    r = ::tcsetattr(0, TCSANOW, &settings);
  } while (r != 0 && errno == EINTR);
  return r;
}

void terminal_restore() {
  if (terminal.keys_mode) {
    // With the stop signals blocked, no handler can set the keystroke mode
    // again between the flag and the restore.
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &posix::stop_signal_set(), &before);
    keys_wanted = 0;
    // TCSANOW: keys typed meanwhile stay in the input queue for the next read.
    set_terminal(terminal.original);
    terminal.keys_mode = false;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}

// Job control during a console read. Stopped (Ctrl-Z, or a read or a change of
// settings from the background), the process gives the user's settings back
// first: the shell, and whatever the user runs meanwhile, get the terminal as
// it was (dash does not put it back itself, and bash puts back its own, echo
// included, which nothing would undo). Then it stops with the default action,
// and once continued it sets its keystroke mode again, before the read takes the
// next key, so that nothing typed after fg is echoed. What was typed before stays
// in the caller's buffer. Outside a console read (keys_wanted 0) this is the
// default action alone. Only calls that are safe in a handler.
void keys_again() {
  // Continued in the background (bg), the terminal belongs to the shell: the
  // next read from it stops the process again, until fg.
  if (keys_wanted != 0 && ::tcgetpgrp(0) == ::getpgrp()) ::tcsetattr(0, TCSANOW, &terminal.keys);
}

extern "C" void stop_for_job_control(int signal_number) {
  const int saved_errno = errno;
  if (keys_wanted != 0) ::tcsetattr(0, TCSANOW, &terminal.original);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  ::sigaction(signal_number, &stop, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigset_t before;
  ::sigprocmask(SIG_UNBLOCK, &only, &before);
  ::raise(signal_number);  // stops here until SIGCONT (a group without a shell ignores it)
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(signal_number, &ours, nullptr);
  keys_again();
  errno = saved_errno;
}

// Continued after a stop this process could not see (SIGSTOP): the shell may
// have put echo back meanwhile.
extern "C" void continued(int /*signal_number*/) {
  const int saved_errno = errno;
  keys_again();
  errno = saved_errno;
}

int terminal_output_fd() {
  if (terminal.output_fd < 0) {
    const int flags = ::fcntl(0, F_GETFL);
    if (flags != -1 && (flags & O_ACCMODE) != O_RDONLY) {
      terminal.output_fd = 0;
    } else {
      const char* name = ::ttyname(0);
      const int fd = name ? ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
      if (fd >= 0) {
        terminal.output_fd = fd;
        posix::note_own_descriptor(fd);
      }
    }
  }
  return terminal.output_fd;
}

// ---- standard input

// One buffer for keystrokes and lines, so nothing is lost or read twice. Bytes are
// wiped the moment they are handed out: a typed key must not stay behind here.
constexpr std::size_t input_capacity = 4096;

struct StandardInput {
  unsigned char bytes[input_capacity];
  std::size_t start = 0;
  std::size_t end = 0;
  bool ended = false;  // end of input or an error on a non-terminal: never read again
};
StandardInput input;

enum class Fill { ready, ended, interrupted, timed_out };

// Makes at least one byte available, waiting up to wait_ms (-1: without limit).
// Once a signal is noted nothing more is handed out, not even bytes already read
// ahead: the run is winding down.
Fill input_fill(int wait_ms) {
  if (interrupt_pending() != 0) return Fill::interrupted;
  if (input.start < input.end) return Fill::ready;
  input.start = input.end = 0;
  for (;;) {
    if (interrupt_pending() != 0) return Fill::interrupted;
    if (input.ended) return Fill::ended;
    msg_flush();  // whoever feeds the input may wait for what was shown
    pollfd watch[2] = {{0, POLLIN, 0}, {posix::wake_fd(), POLLIN, 0}};
    const int ready = ::poll(watch, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;  // the loop looks at the signal note
      if (!stdin_is_tty()) input.ended = true;
      return Fill::ended;
    }
    if (ready == 0) return Fill::timed_out;
    if (watch[1].revents != 0) return Fill::interrupted;
    if ((watch[0].revents & POLLNVAL) != 0) {
      input.ended = true;
      return Fill::ended;
    }
    const ssize_t got = ::read(0, input.bytes, input_capacity);
    if (got > 0) {
      input.end = static_cast<std::size_t>(got);
      return Fill::ready;
    }
    // EAGAIN: a non-blocking standard input that poll called ready (someone else
    // took the bytes meanwhile) has nothing yet; the next poll waits for more.
    if (got < 0 && (errno == EINTR || posix::would_block(errno))) continue;
    // 0 is the end of input; on a terminal that is one Ctrl-D, and reading may
    // go on afterwards, so only other input remembers it.
    if (!stdin_is_tty()) input.ended = true;
    return Fill::ended;
  }
}

// A console read on a terminal first shows what is pending, so the user sees each
// prompt and echo before the next key is taken. Other input that already waits in
// the buffer is not being typed: flushing there would cost a system call per byte
// of piped text for nothing anyone could see sooner, and input_fill flushes before
// it waits for more.
void flush_before_reading() {
  if (stdin_is_tty()) {
    msg_flush();
    msg_status_clear();  // the terminal echoes what is typed
  }
}

int input_take() {
  const int c = input.bytes[input.start];
  secure_wipe(&input.bytes[input.start], 1);
  ++input.start;
  return c;
}

// A console read that a signal cut short leaves the terminal as it found it.
int interrupted_read() {
  terminal_restore();
  return -1;
}

}  // namespace

namespace posix {

void job_control_install() {
  struct sigaction stop {};
  stop.sa_handler = stop_for_job_control;
  stop.sa_mask = ending_signal_set();
  for (const int s : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stop.sa_mask, s);
  // A call that a stop cut short goes on by itself once continued.
  stop.sa_flags = SA_RESTART;
  for (const int s : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &stop, nullptr);
  }
  struct sigaction cont = stop;
  cont.sa_handler = continued;
  ::sigaction(SIGCONT, &cont, nullptr);
}

// A stream that reads standard input takes these before it reads descriptor 0
// itself, so that no byte the dialogue read ahead is lost.
std::size_t stdin_take_buffered(void* data, std::size_t n) {
  const std::size_t count = std::min(n, input.end - input.start);
  std::memcpy(data, input.bytes + input.start, count);
  secure_wipe(input.bytes + input.start, count);
  input.start += count;
  return count;
}

void console_release() {
  secure_wipe(input.bytes, input_capacity);
  input.start = input.end = 0;
  if (terminal.output_fd > 0) ::close(terminal.output_fd);
}

}  // namespace posix

// ---- console

void console_keys_begin() {
  if (!stdin_is_tty() || terminal.keys_mode) return;
  if (!terminal.saved) {
    if (::tcgetattr(0, &terminal.original) != 0) return;
    terminal.saved = true;
  }
  termios keys = terminal.original;
  // ISIG stays on, so Ctrl-C still raises SIGINT and ends the run cleanly.
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  terminal.keys = keys;
  // Wanted before it is set: a stop in between finds the mode to set again.
  keys_wanted = 1;
  if (set_terminal(keys) == 0) {
    terminal.keys_mode = true;
  } else {
    keys_wanted = 0;
  }
}

void console_keys_end() { terminal_restore(); }

int console_read_byte() {
  flush_before_reading();
  switch (input_fill(-1)) {
    case Fill::ready: return input_take();
    case Fill::interrupted: return interrupted_read();
    case Fill::ended:
    case Fill::timed_out: break;
  }
  return -1;
}

int console_peek_byte(int wait_ms) {
  flush_before_reading();
  // Only a terminal has a notion of "not yet typed"; other input is read ahead.
  const Fill fill = input_fill(stdin_is_tty() ? (wait_ms < 0 ? 0 : wait_ms) : -1);
  if (fill == Fill::ready) return input.bytes[input.start];
  if (fill == Fill::interrupted) return interrupted_read();
  return -1;
}

bool console_key_waiting() {
  if (!stdin_is_tty() || interrupt_pending() != 0) return false;
  if (input.start < input.end) return true;
  pollfd watch{0, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watch.revents & POLLIN) != 0;
}

// On a terminal the message stream is flushed first, so that the order of
// everything shown is kept.
void console_put(int c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (stdin_is_tty()) {
    msg_flush();
    msg_status_clear();
    const int fd = terminal_output_fd();
    if (fd >= 0) {
      write_all(fd, &byte, 1);
      return;
    }
  }
  // Not a terminal: the echo joins the message stream, in order; the next read
  // that has to wait flushes it.
  msg_write(&byte, 1);
}

int stdin_read_line(char* buffer, int capacity) {
  if (capacity < 1) return 0;
  buffer[0] = '\0';
  flush_before_reading();
  int stored = 0;
  while (stored < capacity - 1) {
    const Fill fill = input_fill(-1);
    if (fill == Fill::interrupted) {
      // The caller gets nothing, and a partial line is not left in its buffer.
      secure_wipe(buffer, static_cast<std::size_t>(stored));
      buffer[0] = '\0';
      terminal_restore();
      return 0;
    }
    if (fill != Fill::ready) break;  // a last line without its line feed comes back whole
    const int c = input_take();
    buffer[stored++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  return stored;
}

}  // namespace platform
