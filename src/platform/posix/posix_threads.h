// Thread start and join over pthreads, shared by the POSIX layer and the fake
// (whose threads are real too). Not part of the platform contract.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform::posix {

static_assert(sizeof(pthread_t) <= sizeof(Thread::id));

struct ThreadStart {
  void (*body)(void*);
  void* arg;
};

inline void* thread_trampoline(void* start) {
  const ThreadStart* s = static_cast<const ThreadStart*>(start);
  s->body(s->arg);
  return nullptr;
}

inline bool start_thread(Thread& thread, void (*body)(void*), void* arg, void* stack,
                         std::size_t stack_bytes) {
  // The new thread inherits the signal mask of its creator: everything is blocked
  // around the creation, so not even its first instruction can take a signal.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return false;
  // Lives at the top of the thread's own stack until the trampoline has read it:
  // the caller's frame may be gone by then.
  auto* start = static_cast<ThreadStart*>(
      static_cast<void*>(static_cast<unsigned char*>(stack) + stack_bytes - 64));
  *start = ThreadStart{body, arg};
  pthread_attr_t attributes;
  bool ok = pthread_attr_init(&attributes) == 0;
  pthread_t handle{};
  if (ok) {
    // The trampoline's record sits in the top 64 bytes; the thread gets the rest.
    ok = pthread_attr_setstack(&attributes, stack, stack_bytes - 64) == 0 &&
         pthread_create(&handle, &attributes, thread_trampoline, start) == 0;
    pthread_attr_destroy(&attributes);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!ok) return false;
  thread.id = static_cast<std::uint64_t>(handle);
  return true;
}

inline pthread_mutex_t gate_mutex = PTHREAD_MUTEX_INITIALIZER;
inline pthread_cond_t gate_condition[gate_conditions] = {
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER};
static_assert(gate_conditions == 16);

inline void join_thread(Thread& thread) {
  pthread_join(static_cast<pthread_t>(thread.id), nullptr);
  thread.id = 0;
}

}  // namespace platform::posix
