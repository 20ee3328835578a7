// The POSIX console: the message stream in front of fd 2, standard input through
// one buffer of our own, the terminal modes, the signal handlers and process exit.
// They live together because each console read has to flush the messages, watch
// for a signal and restore the terminal, and process_exit undoes all of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/posix/posix_shared.h"

namespace platform {
namespace {

using posix::write_all;

// ---- descriptors 0 to 2

// A run started with fd 0, 1 or 2 closed would hand that number to the first file
// it opens: messages (and the plaintext of -ds) would then be written into the
// output file, or keystrokes read from the input. Each closed one is pointed at
// /dev/null before anything else can open a file.
struct StandardDescriptors {
  StandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
          ::dup2(opened, fd);
          ::close(opened);
        }
      }
    }
  }
};
const StandardDescriptors standard_descriptors;

// ---- message stream

constexpr std::size_t message_capacity = 8192;

struct MessageStream {
  unsigned char bytes[message_capacity];
  std::size_t fill = 0;
  bool failed = false;
};
MessageStream messages;

bool message_flush() {
  if (messages.fill > 0) {
    const std::size_t n = messages.fill;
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
    if (write_all(2, data, n) != n) messages.failed = true;
    return !messages.failed;
  }
  std::memcpy(messages.bytes + messages.fill, data, n);
  messages.fill += n;
  if (messages.fill == message_capacity) return message_flush();
  return true;
}

// ---- signals

volatile sig_atomic_t pending_signal = 0;
// The handler writes a byte here, so a console read that polls the read end
// cannot miss a signal that arrived just before it blocked.
int wake_pipe[2] = {-1, -1};
bool handlers_installed = false;

extern "C" void note_signal(int signal_number) {
  const int saved_errno = errno;
  if (pending_signal == 0) pending_signal = signal_number;
  if (wake_pipe[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

// ---- terminal

struct Terminal {
  bool known = false;      // is_tty has been looked up
  bool is_tty = false;     // standard input is a terminal
  bool saved = false;      // original holds the settings from the first keys_begin
  bool keys_mode = false;  // non-canonical, no-echo mode is set
  termios original{};
  int output_fd = -1;          // where console_put writes on a terminal; -1 not yet opened
  bool output_opened = false;  // output_fd is ours to close
};
Terminal terminal;

bool stdin_is_tty() {
  if (!terminal.known) {
    terminal.is_tty = ::isatty(0) == 1;
    terminal.known = true;
  }
  return terminal.is_tty;
}

void terminal_restore() {
  if (terminal.keys_mode) {
    // TCSANOW: keys typed meanwhile stay in the input queue for the next read.
    ::tcsetattr(0, TCSANOW, &terminal.original);
    terminal.keys_mode = false;
  }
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
        terminal.output_opened = true;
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
  if (pending_signal != 0) return Fill::interrupted;
  if (input.start < input.end) return Fill::ready;
  input.start = input.end = 0;
  for (;;) {
    if (pending_signal != 0) return Fill::interrupted;
    if (input.ended) return Fill::ended;
    message_flush();  // whoever feeds the input may wait for what was shown
    pollfd watch[2] = {{0, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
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
  if (stdin_is_tty()) message_flush();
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

std::size_t stdin_take_buffered(void* data, std::size_t n) {
  const std::size_t count = std::min(n, input.end - input.start);
  std::memcpy(data, input.bytes + input.start, count);
  secure_wipe(input.bytes + input.start, count);
  input.start += count;
  return count;
}

}  // namespace posix

// ---- message stream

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
  if (::tcsetattr(0, TCSANOW, &keys) == 0) terminal.keys_mode = true;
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
  if (!stdin_is_tty() || pending_signal != 0) return false;
  if (input.start < input.end) return true;
  pollfd watch{0, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watch.revents & POLLIN) != 0;
}

void console_put(int c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (stdin_is_tty()) {
    message_flush();
    const int fd = terminal_output_fd();
    if (fd >= 0) {
      write_all(fd, &byte, 1);
      return;
    }
  }
  // Not a terminal: the echo joins the message stream, in order; the next read
  // that has to wait flushes it.
  message_append(&byte, 1);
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

// ---- interrupts and exit

void interrupts_install() {
  if (handlers_installed) return;
  handlers_installed = true;
  if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;  // no SA_RESTART: a blocked console read must wake up
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal ignored by whoever started us (nohup, a background job) stays
    // ignored: the user asked for the run to survive it.
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
  // A write past the file size limit, or to a pipe whose reader is gone, would
  // otherwise kill the run on the spot: an incomplete output left behind, the
  // terminal perhaps still without echo. Ignored, they come back as failed
  // writes, which end the run through its ordinary error path.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

int interrupt_pending() { return static_cast<int>(pending_signal); }

void process_exit(int status) {
  message_flush();
  terminal_restore();
  posix::streams_release_all();
  message_flush();
  secure_wipe(messages.bytes, message_capacity);
  secure_wipe(input.bytes, input_capacity);
  input.start = input.end = 0;
  if (terminal.output_opened) ::close(terminal.output_fd);
  std::exit(status);
}

}  // namespace platform
