// The signals that end the run: what the handler notes, the wake pipe, the kick
// timer, the hold, and the waits that give way to a noted signal (see
// signals.h; interrupts_install in process.cpp puts the handlers in place).
#include "platform/posix/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/platform_config.h"

namespace platform {
namespace {

// What a signal handler notes. pending_signal is the first signal that asked the
// run to end; it stays noted until the process exits.
// Atomic, since the writer thread of a pass asks for it too (its writes give way
// to an interrupt like the main thread's); lock-free, so the handler may set it.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler writes a byte here, so a console read that polls the read end
// cannot miss a signal that arrived just before it blocked. Nobody drains it.
int wake_pipe[2] = {-1, -1};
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

}  // namespace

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

namespace posix {

void ending_signals_install() {
  if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  note_own_descriptor(wake_pipe[0]);
  note_own_descriptor(wake_pipe[1]);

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

  // A write past the file size limit, or to a pipe whose reader is gone, would
  // otherwise kill the run on the spot: an incomplete output left behind, the
  // terminal perhaps still without echo. Ignored, they come back as failed
  // writes, which end the run through its ordinary error path.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

const sigset_t& ending_signal_set() { return ending_signals; }
const sigset_t& stop_signal_set() { return stop_signals; }
int wake_fd() { return wake_pipe[0]; }

namespace {

// Static initialisation runs on the main thread.
const pthread_t main_thread = ::pthread_self();

bool on_main_thread() { return ::pthread_equal(::pthread_self(), main_thread) != 0; }

}  // namespace

// Every wait gives up once a signal asked the run to end (a read or write reports
// failure), so that the run ends at once. Only the main thread gives way: it
// takes the signals and ends the run. The pass's writer thread writes to a
// regular file, which never waits; what it was handed is written or fails, and
// the fatal exit stops it after the write it is in.
bool interrupt_cuts_short() {
  return pending_signal.load() != 0 && !held.load() && on_main_thread();
}

// A descriptor in non-blocking mode (O_NONBLOCK belongs to the open file, which
// whoever shares it, a reader of our standard error say, may have set) answers
// EAGAIN where a blocking one would wait; waiting here makes both the same. A
// descriptor that is closed or in error comes back ready, and the next call
// reports what is wrong.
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
