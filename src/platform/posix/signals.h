// Inside the POSIX layer: the signals that end the run, the waits that give way
// to them and the whole reads and writes, for the parts above (interrupts_install,
// interrupt_pending and interrupts_hold of platform.h are their public face). Not
// part of the platform contract.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform::posix {

// Installs the handler that notes every ending signal not ignored at start, and
// the kick timer behind it, and ignores SIGXFSZ and SIGPIPE; called once, by
// interrupts_install.
void ending_signals_install();
// Returns the signals that end the run (those the handler notes).
const sigset_t& ending_signal_set();
// Returns the signals of job control: SIGTSTP, SIGTTIN and SIGTTOU.
const sigset_t& stop_signal_set();
// Returns the read end of the wake pipe, readable from the moment a signal is
// noted and never drained; -1 when there is none.
int wake_fd();

// Returns true on the main thread when a signal asked the run to end and it is not
// held; always false on the pass's writer and worker threads.
bool interrupt_cuts_short();

// Waits until fd can take a write (POLLOUT) or give a read (POLLIN), also when it
// is in non-blocking mode. Returns false when poll fails or an interrupt cut the
// wait short (interrupt_cuts_short); a descriptor closed or in error comes back
// ready.
bool wait_ready(int fd, short events);

inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Writes all n bytes, going on after short writes, EINTR and EAGAIN. Returns n, or
// fewer when a write failed or an interrupt cut the writing short.
inline std::size_t write_all(int fd, const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < n && !interrupt_cuts_short()) {
    const ssize_t r = ::write(fd, p + done, n - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && would_block(errno) && wait_ready(fd, POLLOUT)) {
      continue;
    } else {
      break;  // an error, or a write of 0 bytes that would repeat for ever
    }
  }
  return done;
}

// Fills n bytes through read_from(done), one read(2), pread(2) or getrandom(2) of
// the bytes from done to n, going on after short counts and EINTR (it does not
// give way to an interrupt). Returns n, or fewer at the end of the data or when
// a call failed.
template <typename ReadFrom>
std::size_t read_whole(std::size_t n, ReadFrom read_from) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = read_from(done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

}  // namespace platform::posix
