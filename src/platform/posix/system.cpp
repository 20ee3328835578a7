// Clocks, the seeded generator, file-system queries and memory locking.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/platform_config.h"

#if QUILLANE_HAVE_GETRANDOM
#include <sys/random.h>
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

bool stat_name(const char* name, struct stat* info) { return ::stat(name, info) == 0; }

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
  std::size_t done = 0;
#if QUILLANE_HAVE_GETRANDOM
  // Blocks only until the kernel's generator is first seeded, early in boot.
  while (done < n) {
    const ssize_t r = ::getrandom(bytes + done, n - done, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == n) return true;
  done = 0;  // ENOSYS under an old kernel or a filter: the device still serves
#endif
  const int fd = ::open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only the kernel's character device will do: not a file planted in a chroot.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode)) {
    while (done < n) {
      const ssize_t r = ::read(fd, bytes + done, n - done);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  ::close(fd);
  return done == n;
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
  return ::access(name, mode) == 0;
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

}  // namespace platform
