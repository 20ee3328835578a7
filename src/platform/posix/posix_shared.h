// What the parts of the POSIX platform share: whole writes that survive short
// writes and non-blocking descriptors but give way to an interrupt, and the
// exit-time release of every stream. Not part of the platform contract. The
// wipe is secure_wipe of base/bytes.h.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/bytes.h"
#include "platform/posix/platform_config.h"

namespace platform::posix {

// True on the main thread when a signal asked the run to end and it is not held:
// every wait gives up then (a read or write reports failure), so that the run
// ends at once. Always false on the pass's writer and worker threads.
bool interrupt_cuts_short();

// Waits until fd can take a write (POLLOUT) or give a read (POLLIN). A descriptor
// in non-blocking mode (O_NONBLOCK belongs to the open file, which whoever shares
// it, a reader of our standard error say, may have set) answers EAGAIN where a
// blocking one would wait; waiting here makes both the same. Returns false when
// poll itself fails or an interrupt cut the wait short (interrupt_cuts_short); a
// descriptor that is closed or in error comes back ready, and the next call
// reports what is wrong.
bool wait_ready(int fd, short events);

inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Writes all n bytes, going on after short writes, EINTR, and EAGAIN (once the
// descriptor can take more). Returns the count written: n, or fewer when a write
// failed or an interrupt cut the writing short.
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

// The descriptor was not handed to the run by whoever started it: one of 0 to 2
// that was closed at start (kept busy by /dev/null since), or one the platform
// opened for itself (the signal wake pipe, the terminal's output). A name that
// leads to one of them leads nowhere (name_leads_nowhere).
bool descriptor_not_given(int fd);
// Fills fds with every descriptor for which descriptor_not_given holds and
// returns their count.
constexpr int descriptors_not_given_at_most = 6;
int descriptors_not_given(int (&fds)[descriptors_not_given_at_most]);

// The name reaches, through its own spelling (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) or through symbolic links that end at such an entry, a
// descriptor for which descriptor_not_given holds. File-system calls then answer
// as for a name that leads nowhere.
bool name_leads_nowhere(const char* name);

// Hands over up to n bytes that the console has read from standard input and not
// yet given out (wiped from its buffer as they go): a stream reading standard input
// takes them before reading descriptor 0 itself. Returns the count.
std::size_t stdin_take_buffered(void* data, std::size_t n);

// Flushes and closes every open stream and wipes every stream buffer; called by
// process_exit, as stdio flushes and closes open streams at exit.
void streams_release_all();

}  // namespace platform::posix
