// The POSIX console: the message stream in front of fd 2 and its status line,
// standard input through one buffer of our own, the terminal modes, the signal
// handlers and process exit. They live together because each console read has to
// flush the messages, watch for a signal and restore the terminal, every output
// erases the status line first, and process_exit undoes all of it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/posix/posix_shared.h"

#if QUILLANE_HAVE_PR_SET_DUMPABLE
#include <sys/prctl.h>
#endif

namespace platform {
namespace {

using posix::write_all;

// ---- descriptors 0 to 2

// A run started with fd 0, 1 or 2 closed would hand that number to the first file
// it opens: messages (and the plaintext of -ds) would then be written into the
// output file, or keystrokes read from the input. Each closed one is pointed at
// /dev/null before anything else can open a file, and remembered as closed: its
// names (/dev/stdout ...) lead nowhere, as they would without the stand-in.
struct StandardDescriptors {
  bool closed[3] = {false, false, false};
  StandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        closed[fd] = true;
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

// ---- core dumps

// A core file would hold whatever the process held when it ended: a typed key,
// the key schedule, plaintext. Both switches go off before main runs, so before
// any secret of ours exists: the size limit (0 also for the hard limit, so that
// nothing later can raise it), which a core file on disk obeys, and the dumpable
// mark, which also covers a core handler the system pipes dumps to (it does not
// obey the limit) and keeps other processes of the same user from attaching a
// debugger or reading /proc/<pid>/mem. A tracer that started us (gdb run) stays
// attached, and root's debuggers can still attach.
struct CoreDumpsOff {
  CoreDumpsOff() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#if QUILLANE_HAVE_PR_SET_DUMPABLE
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  }
};
const CoreDumpsOff core_dumps_off;

// ---- message stream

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

// ---- signals

// What a signal handler notes. pending_signal is the first signal that asked the
// run to end; it stays noted until the process exits.
// Atomic, since the writer thread of a pass asks for it too (its writes give way
// to an interrupt like the main thread's); lock-free, so the handler may set it.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler writes a byte here, so a console read that polls the read end
// cannot miss a signal that arrived just before it blocked. Nobody drains it.
int wake_pipe[2] = {-1, -1};
bool handlers_installed = false;
// The in-place pass and the fatal exit hold the ending signals: blocked, so that
// they wait in the kernel, and no wait gives up for one noted earlier.
std::atomic<bool> held{false};
// The signals that end the run as an interrupt, and those of job control.
//
// Every catchable signal whose default action ends the process and that is sent
// from outside: the terminal (INT, QUIT, HUP), kill (TERM, USR1, USR2, the
// real-time signals), timers (ALRM, VTALRM, PROF), a soft CPU time limit (XCPU),
// the power supply (PWR), I/O readiness (IO), a coprocessor's (STKFLT). Left at
// their defaults: SEGV, BUS, FPE and ILL, raised by a fault of the program
// itself, where going on would run on broken state; ABRT, which abort() raises
// and which ends the process whatever a handler does; TRAP, a debugger's; SYS, a
// system call filter's. PIPE and XFSZ are ignored instead (interrupts_install).
struct SignalSets {
  sigset_t ending;
  sigset_t stops;
  SignalSets() {
    sigemptyset(&ending);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGXCPU, SIGIO}) {
      sigaddset(&ending, s);
    }
#ifdef SIGPWR
    sigaddset(&ending, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&ending, SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    // SIGRTMIN is the first one the C library leaves to programs.
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&ending, s);
#endif
    sigemptyset(&stops);
    for (const int s : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, s);
  }
};
const SignalSets signal_sets;
const sigset_t& ending_signals = signal_sets.ending;
const sigset_t& stop_signals = signal_sets.stops;
// A system call that blocks (an open or read of a FIFO, a write to a full pipe)
// and that was entered just after the handler ran would wait for ever: the
// signal has already been delivered, and nothing else may come. So once a signal
// is noted, a timer sends one of the signals that have our handler every 10 ms
// until the run has ended, and each cuts such a call short (EINTR). Whatever was
// ignored at start, the kick works: it needs only one signal with our handler,
// and with none, no signal can be noted that a wait could miss.
//
// With POSIX timers the kick is a timer of its own that sends that signal: SIGALRM
// when it is ours, else another ending signal that is. Without them it is the
// interval timer of SIGALRM, which works only while SIGALRM is ours.
constexpr long kick_interval_ns = 10000000;
#if QUILLANE_HAVE_TIMER_CREATE
timer_t kick_timer{};
volatile sig_atomic_t kick_ready = 0;
#else
volatile sig_atomic_t alarm_ours = 0;  // SIGALRM has our handler
#endif

void start_kicking() {
#if QUILLANE_HAVE_TIMER_CREATE
  if (kick_ready != 0) {
    const itimerspec kick{{0, kick_interval_ns}, {0, kick_interval_ns}};
    ::timer_settime(kick_timer, 0, &kick, nullptr);  // safe in a handler
  }
#else
  if (alarm_ours != 0) {
    const auto us = static_cast<suseconds_t>(kick_interval_ns / 1000);
    const itimerval kick{{0, us}, {0, us}};
    ::setitimer(ITIMER_REAL, &kick, nullptr);
  }
#endif
}

// Called once the handlers are in place, with the signals that have ours: which
// one kicks. SIGALRM, which is what a timer sends, where it is ours; else the
// highest-numbered one, a real-time signal wherever one is ours.
void prepare_kick(const sigset_t& ours) {
#if QUILLANE_HAVE_TIMER_CREATE
  int kick = sigismember(&ours, SIGALRM) == 1 ? SIGALRM : 0;
  for (int s = NSIG - 1; s > 0 && kick == 0; --s) {
    if (sigismember(&ours, s) == 1) kick = s;
  }
  if (kick == 0) return;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = kick;
  if (::timer_create(CLOCK_MONOTONIC, &event, &kick_timer) == 0) kick_ready = 1;
#else
  if (sigismember(&ours, SIGALRM) == 1) alarm_ours = 1;
#endif
}

extern "C" void note_signal(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  if (pending_signal.compare_exchange_strong(none, signal_number)) {
    if (wake_pipe[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
    }
    start_kicking();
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
  termios keys{};              // the keystroke mode, made from original
  int output_fd = -1;          // where console_put writes on a terminal; -1 not yet opened
  bool output_opened = false;  // output_fd is ours to close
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
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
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
        terminal.output_opened = true;
      }
    }
  }
  return terminal.output_fd;
}

// ---- status line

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
  StopsHeld() { ::pthread_sigmask(SIG_BLOCK, &stop_signals, &before); }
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
  if (stdin_is_tty()) {
    message_flush();
    status_erase();  // the terminal echoes what is typed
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

int descriptors_not_given(int (&fds)[descriptors_not_given_at_most]) {
  int count = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (standard_descriptors.closed[fd]) fds[count++] = fd;
  }
  for (const int fd : {wake_pipe[0], wake_pipe[1]}) {
    if (fd >= 0) fds[count++] = fd;
  }
  if (terminal.output_opened) fds[count++] = terminal.output_fd;
  return count;
}

bool descriptor_not_given(int fd) {
  int fds[descriptors_not_given_at_most];
  const int count = descriptors_not_given(fds);
  return fd >= 0 && std::find(fds, fds + count, fd) != fds + count;
}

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
    status_erase();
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
  action.sa_mask = ending_signals;
  action.sa_flags = 0;  // no SA_RESTART: a blocked read, write or open must wake up
  sigset_t ours;
  sigemptyset(&ours);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&ending_signals, s) != 1) continue;
    struct sigaction previous {};
    // A signal ignored by whoever started us (nohup, a background job) stays
    // ignored: the user asked for the run to survive it.
    if (::sigaction(s, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    if (::sigaction(s, &action, nullptr) == 0) sigaddset(&ours, s);
  }
  prepare_kick(ours);

  struct sigaction stop {};
  stop.sa_handler = stop_for_job_control;
  stop.sa_mask = ending_signals;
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

  // A write past the file size limit, or to a pipe whose reader is gone, would
  // otherwise kill the run on the spot: an incomplete output left behind, the
  // terminal perhaps still without echo. Ignored, they come back as failed
  // writes, which end the run through its ordinary error path.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

void interrupts_hold(bool hold) {
  if (hold == held) return;
  if (hold) {
    ::pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);
    held = true;
  } else {
    held = false;
    // A signal that came meanwhile is delivered here and noted.
    ::pthread_sigmask(SIG_UNBLOCK, &ending_signals, nullptr);
  }
}

int interrupt_pending() { return pending_signal.load(); }

// The vector registers keep what the last code that used them left: pieces of a
// pass-phrase or of the MD5 block it was hashed in stay there until the exit,
// where the C library's exit handlers save every register on the stack (the
// dynamic linker does so to bind a call) long after the stack was scrubbed.
// Cleared as the last thing before the exit: xmm0-15 (with AVX, the whole
// ymm0-15), and with AVX-512 zmm16-31, which the C library's string functions
// use there. All of them are caller-saved, so the call itself tells the compiler
// they do not survive it.
static __attribute__((noinline)) void clear_vector_registers() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) {
    __asm__ __volatile__(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
        "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvzeroall" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else if (__builtin_cpu_supports("avx")) {
    __asm__ __volatile__("vzeroall" ::
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                               "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                               "xmm15");
  } else {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  }
#endif
}

void process_exit(int status) {
  status_erase();
  message_flush();
  terminal_restore();
  posix::streams_release_all();
  message_flush();
  secure_wipe(messages.bytes, message_capacity);
  secure_wipe(input.bytes, input_capacity);
  input.start = input.end = 0;
  if (terminal.output_opened) ::close(terminal.output_fd);
  clear_vector_registers();
  std::exit(status);
}

namespace posix {

namespace {

// Static initialisation runs on the main thread.
const pthread_t main_thread = ::pthread_self();

bool on_main_thread() { return ::pthread_equal(::pthread_self(), main_thread) != 0; }

}  // namespace

// Only the main thread gives way: it takes the signals and ends the run. The
// pass's writer thread writes to a regular file, which never waits; what it was
// handed is written or fails, and the fatal exit stops it after the write it is in.
bool interrupt_cuts_short() {
  return pending_signal.load() != 0 && !held.load() && on_main_thread();
}

bool wait_ready(int fd, short events) {
  // The wake pipe, never drained, stays readable once a signal is noted: watched
  // only where that signal ends the wait (the main thread, not held).
  const bool gives_way = !held.load() && on_main_thread();
  for (;;) {
    if (interrupt_cuts_short()) return false;
    pollfd watch[2] = {{fd, events, 0}, {gives_way ? wake_pipe[0] : -1, POLLIN, 0}};
    const int ready = ::poll(watch, 2, -1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && watch[0].revents != 0) return true;
  }
}

}  // namespace posix
}  // namespace platform
