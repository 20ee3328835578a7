// The CPUs the process may use (thread start, join and the gate: threads/pthreads.cpp).
#include <sched.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/platform_config.h"

namespace platform {

int cpus_usable() {
#if QUILLANE_HAVE_SCHED_GETAFFINITY
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
  }
#endif
#ifdef _SC_NPROCESSORS_ONLN
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return online > 1024 ? 1024 : static_cast<int>(online);
#endif
  return 1;
}

}  // namespace platform
