// An LD_PRELOAD interposer for the fault tests: makes writes to one file fail as a
// full disk would, at a chosen byte, makes its close report an error, or slows its
// writes down so that a signal can be sent in the middle of a pass; makes reads
// of another file fail as a bad disk would.
//
//   QFAULT_PATH      the file (absolute path, as /proc/self/fd shows it)
//   QFAULT_WRITE_AT  bytes that may still be written to it (all descriptors
//                    together); the write that crosses the mark writes up to it,
//                    every later one fails with ENOSPC
//   QFAULT_FAILURES  with QFAULT_WRITE_AT: only this many writes fail once the
//                    mark is reached; after them writes pass again, as when the
//                    disk had room again for a moment (unset: every later one)
//   QFAULT_CLOSE     "1": close(2) of a descriptor on the file closes it and then
//                    reports EIO, as NFS or a quota can
//   QFAULT_DELAY_US  microseconds of sleep before each write to the file
//   QFAULT_DELAY_ABOVE only writes of more bytes than this are delayed (0, every
//                    write, unless set): a slow pass whose rub-out is not slow
//   QFAULT_READ_PATH a file whose reads fail with EIO (an unreadable sector) once
//   QFAULT_READ_AT   bytes have been read from it (all descriptors together)
//   QFAULT_AGAIN_PATH a file, pipe ("pipe:[inode]") or terminal whose reads and
//                    writes fail with EAGAIN every other time (the first, the
//                    third, ...), before anything moves, as those of a
//                    non-blocking descriptor do when nothing can move yet
//   QFAULT_SIGNAL    a signal raised once, right before a call that is about to
//                    wait, after the program's last look for one: the moment
//                    at which a signal can be lost. Its handler has run when the
//                    call begins (raise delivers it before it returns).
//   QFAULT_SIGNAL_AT "open", "read" or "write": the call, on
//   QFAULT_SIGNAL_PATH the name given to open, or the file, FIFO or pipe
//                    ("pipe:[inode]", as /proc/self/fd shows it) read or
//                    written: an open of that name, a read of it with nothing to
//                    read yet, a write to it of more than its pipe has room for
//
// Nothing else is touched; every other descriptor goes straight through.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using write_fn = ssize_t (*)(int, const void*, size_t);
using writev_fn = ssize_t (*)(int, const iovec*, int);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using close_fn = int (*)(int);
using read_fn = ssize_t (*)(int, void*, size_t);

// The number the environment variable name holds; unset when it is not set.
long long env_number(const char* name, long long unset) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : unset;
}

const char* target() {
  static const char* path = std::getenv("QFAULT_PATH");
  return path;
}

long long budget() {
  static const long long left = env_number("QFAULT_WRITE_AT", LLONG_MAX);
  return left;
}
long long written_so_far = 0;

bool names(int fd, const char* path) {
  if (path == nullptr || fd < 0) return false;
  char link[64];
  char name[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, name, sizeof name - 1);
  if (n <= 0) return false;
  name[n] = '\0';
  return std::strcmp(name, path) == 0;
}

bool on_target(int fd) { return names(fd, target()); }

const char* read_target() {
  static const char* path = std::getenv("QFAULT_READ_PATH");
  return path;
}
long long read_budget() {
  static const long long left = env_number("QFAULT_READ_AT", LLONG_MAX);
  return left;
}
long long read_so_far = 0;

const char* again_target() {
  static const char* path = std::getenv("QFAULT_AGAIN_PATH");
  return path;
}
unsigned long long again_calls = 0;

// True when this call on fd is one to refuse with EAGAIN.
bool refuse_again(int fd) {
  if (!names(fd, again_target())) return false;
  if (again_calls++ % 2 != 0) return false;
  errno = EAGAIN;
  return true;
}

void delay(size_t n) {
  static const long long us = env_number("QFAULT_DELAY_US", 0);
  static const long long above = env_number("QFAULT_DELAY_ABOVE", 0);
  if (us > 0 && static_cast<long long>(n) > above) ::usleep(static_cast<useconds_t>(us));
}

// Raises QFAULT_SIGNAL once, when call is QFAULT_SIGNAL_AT and ready() says the
// call on the target is about to wait.
template <typename Ready>
void signal_before(const char* call, Ready ready) {
  static const char* at = std::getenv("QFAULT_SIGNAL_AT");
  static const int number = [] {
    const char* text = std::getenv("QFAULT_SIGNAL");
    return text != nullptr ? std::atoi(text) : 0;
  }();
  static bool raised = false;
  if (raised || number <= 0 || at == nullptr || std::strcmp(at, call) != 0 || !ready()) return;
  raised = true;
  const int saved = errno;
  ::raise(number);
  errno = saved;
}

const char* signal_target() {
  static const char* path = std::getenv("QFAULT_SIGNAL_PATH");
  return path;
}

// Bytes waiting in a FIFO or pipe (either end); -1 when it cannot be told.
int waiting_in(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

long long failures_allowed() {
  static const long long most = env_number("QFAULT_FAILURES", LLONG_MAX);
  return most;
}
long long failures_so_far = 0;

// How many of n bytes this write may pass; 0 with errno set when none.
size_t allowed(size_t n) {
  const long long left = budget() - written_so_far;
  if (left <= 0) {
    if (failures_so_far >= failures_allowed()) return n;  // the moment has passed
    ++failures_so_far;
    errno = ENOSPC;
    return 0;
  }
  return static_cast<unsigned long long>(left) < n ? static_cast<size_t>(left) : n;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t n) {
  static const write_fn real = next<write_fn>("write");
  signal_before("write", [fd, n] {
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    return names(fd, signal_target()) && size > 0 &&
           static_cast<size_t>(waiting_in(fd)) + n > static_cast<size_t>(size);
  });
  if (n != 0 && refuse_again(fd)) return -1;
  if (n == 0 || !on_target(fd)) return real(fd, data, n);
  delay(n);
  const size_t k = allowed(n);
  if (k == 0) return -1;
  const ssize_t r = real(fd, data, k);
  if (r > 0) written_so_far += r;
  return r;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  static const pwrite_fn real = next<pwrite_fn>("pwrite");
  if (n != 0 && refuse_again(fd)) return -1;
  if (n == 0 || !on_target(fd)) return real(fd, data, n, offset);
  delay(n);
  const size_t k = allowed(n);
  if (k == 0) return -1;
  const ssize_t r = real(fd, data, k, offset);
  if (r > 0) written_so_far += r;
  return r;
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) {
  return pwrite(fd, data, n, offset);
}

extern "C" ssize_t writev(int fd, const iovec* vectors, int count) {
  static const writev_fn real = next<writev_fn>("writev");
  if (count <= 0 || !on_target(fd)) return real(fd, vectors, count);
  // Through write, one piece at a time: a short write ends the call, as it would.
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    const ssize_t r = write(fd, vectors[i].iov_base, vectors[i].iov_len);
    if (r < 0) return total > 0 ? total : -1;
    total += r;
    if (static_cast<size_t>(r) < vectors[i].iov_len) break;
  }
  return total;
}

extern "C" ssize_t read(int fd, void* data, size_t n) {
  static const read_fn real = next<read_fn>("read");
  signal_before("read", [fd] { return names(fd, signal_target()) && waiting_in(fd) == 0; });
  if (n != 0 && refuse_again(fd)) return -1;
  if (n == 0 || !names(fd, read_target())) return real(fd, data, n);
  const long long left = read_budget() - read_so_far;
  if (left <= 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t r =
      real(fd, data, static_cast<unsigned long long>(left) < n ? static_cast<size_t>(left) : n);
  if (r > 0) read_so_far += r;
  return r;
}

using open_fn = int (*)(const char*, int, ...);

int open_with(const char* real_name, const char* name, int flags, std::va_list args) {
  static const open_fn real_open = next<open_fn>("open");
  static const open_fn real_open64 = next<open_fn>("open64");
  const open_fn real = std::strcmp(real_name, "open") == 0 ? real_open : real_open64;
  signal_before("open", [name] {
    return signal_target() != nullptr && std::strcmp(name, signal_target()) == 0;
  });
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  return real(name, flags, mode);
}

extern "C" int open(const char* name, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const int fd = open_with("open", name, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* name, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const int fd = open_with("open64", name, flags, args);
  va_end(args);
  return fd;
}

extern "C" int close(int fd) {
  static const close_fn real = next<close_fn>("close");
  const char* fail = std::getenv("QFAULT_CLOSE");
  const bool inject = fail != nullptr && fail[0] == '1' && on_target(fd);
  const int r = real(fd);
  if (inject && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}
