// CPUs, thread start and join.
#include <sched.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/platform_config.h"
#include "platform/posix/posix_threads.h"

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

bool thread_start(Thread& thread, void (*body)(void*), void* arg, void* stack,
                  std::size_t stack_bytes) {
  return posix::start_thread(thread, body, arg, stack, stack_bytes);
}

void thread_join(Thread& thread) { posix::join_thread(thread); }

void gate_lock() { pthread_mutex_lock(&posix::gate_mutex); }
void gate_unlock() { pthread_mutex_unlock(&posix::gate_mutex); }
void gate_wait(int condition) {
  pthread_cond_wait(&posix::gate_condition[condition], &posix::gate_mutex);
}
void gate_wake(int condition) { pthread_cond_broadcast(&posix::gate_condition[condition]); }

}  // namespace platform
