// Clocks, the seeded generator, file-system queries, memory locking and the room
// left on the stack.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/platform_config.h"
#include "platform/posix/signals.h"

#if QUILLANE_HAVE_GETRANDOM
#include <sys/random.h>
#endif
#if QUILLANE_HAVE_GETAUXVAL
#include <sys/auxv.h>
#endif

namespace platform {
namespace {

timespec monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Taken at static initialisation, so "since the program started" holds before
// main runs any code of ours.
const timespec clock_start = monotonic_now();

// The classic 31-bit linear congruential step, giving 15 bits per draw.
std::uint32_t generator_state = 1;

// A name that leads to a standard stream closed at start (or to a descriptor of
// the platform's own) leads nowhere, whatever stands in for it.
bool stat_name(const char* name, struct stat* info) {
  return ::stat(name, info) == 0 && !posix::name_leads_nowhere(name);
}

// Hundredths counted since boot on the monotonic clock.
std::int64_t centis_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 100 +
         static_cast<std::int64_t>(t.tv_nsec) / 10000000;
}

}  // namespace

// The count moves on the monotonic clock's own 10 ms boundaries, like a timer
// tick, not 10 ms after each start: the start-up sample, which every run takes,
// then waits for the next tick (5 ms on average, at most 10) instead of a full
// 10 ms, and the samples' phase does not follow the program start.
std::uint32_t clock_centis() {
  return static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(centis_of(monotonic_now()) - centis_of(clock_start)));
}

std::uint32_t calendar_seconds() {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)));
}

// Reading the clock costs about 30 ns, so 100000 bare polls would end long before
// the next 10 ms step; the pause makes the bounded poll outlast a step.
void clock_poll_pause() {
  const timespec pause{0, 20000};
  ::nanosleep(&pause, nullptr);
}

void random_seed(std::uint16_t seed) { generator_state = seed; }

int random_next() {
  generator_state = generator_state * 1103515245u + 12345u;
  return static_cast<int>((generator_state >> 16) & 0x7fffu);
}

bool system_random(void* data, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(data);
#if QUILLANE_HAVE_GETRANDOM
  // Blocks only until the kernel's generator is first seeded, early in boot.
  const auto from_kernel = [&](std::size_t done) { return ::getrandom(bytes + done, n - done, 0); };
  if (posix::read_whole(n, from_kernel) == n) return true;
    // ENOSYS under an old kernel or a filter: the device still serves
#endif
  const int fd = ::open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only the kernel's character device will do: not a file planted in a chroot.
  struct stat info {};
  const auto from_device = [&](std::size_t done) { return ::read(fd, bytes + done, n - done); };
  const bool filled =
      ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && posix::read_whole(n, from_device) == n;
  ::close(fd);
  return filled;
}

bool file_access(const char* name, Access how) {
  int mode = F_OK;
  switch (how) {
    case Access::exists: mode = F_OK; break;
    case Access::writable: mode = W_OK; break;
    case Access::readable: mode = R_OK; break;
    case Access::read_write: mode = R_OK | W_OK; break;
  }
  // access(2) answers for the real user id, the one who typed the command.
  return ::access(name, mode) == 0 && !posix::name_leads_nowhere(name);
}

bool file_same(const char* first, const char* second) {
  struct stat a {};
  struct stat b {};
  return stat_name(first, &a) && stat_name(second, &b) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool file_is_regular(const char* name) {
  struct stat info {};
  return stat_name(name, &info) && S_ISREG(info.st_mode);
}

bool file_is_directory(const char* name) {
  struct stat info {};
  return stat_name(name, &info) && S_ISDIR(info.st_mode);
}

bool file_remove(const char* name) { return ::unlink(name) == 0; }

bool memory_lock(void* data, std::size_t n) { return ::mlock(data, n) == 0; }

namespace {

std::uintptr_t end_of_text(const char* text) {
  return reinterpret_cast<std::uintptr_t>(text) + std::strlen(text) + 1;
}

// The top of the stack, where the stack size limit is counted from, as far as it
// can be seen: the system places the strings of the environment and the
// arguments there, and Linux the program's path above them, then rounds the top
// to a page. A build that cannot ask for the path allows PATH_MAX bytes for it.
// Taken at static initialisation, before anything could replace the environment.
std::uintptr_t stack_top_seen() {
  const char here = 0;
  std::uintptr_t top = reinterpret_cast<std::uintptr_t>(&here);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    top = std::max(top, end_of_text(*entry));
  }
#if QUILLANE_HAVE_GETAUXVAL
  const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (path != nullptr) top = std::max(top, end_of_text(path));
#else
  top += PATH_MAX;
#endif
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto unit = static_cast<std::uintptr_t>(page > 0 ? page : 4096);
  return (top + unit - 1) / unit * unit;
}

const std::uintptr_t stack_top = stack_top_seen();

}  // namespace

std::size_t stack_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t used = stack_top > here ? stack_top - here : 0;
  if (limit.rlim_cur <= used) return 0;
  const rlim_t room = limit.rlim_cur - used;
  return room > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(room);
}

}  // namespace platform
