// Thread start and join and the gate, over pthreads: the same for the POSIX layer
// and the fake (whose threads are real too).
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(Thread::id));

struct ThreadStart {
  void (*body)(void*);
  void* arg;
};

void* thread_trampoline(void* start) {
  const ThreadStart* s = static_cast<const ThreadStart*>(start);
  s->body(s->arg);
  return nullptr;
}

// The stack is the caller's memory, so that the caller can wipe it after the join.
// Every signal is blocked in the thread, so that the main thread alone takes the
// signals that end the run and notes them.
bool start_thread(Thread& thread, void (*body)(void*), void* arg, void* stack,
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

pthread_mutex_t gate_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gate_condition[gate_conditions] = {
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER};
static_assert(gate_conditions == 16);

void join_thread(Thread& thread) {
  pthread_join(static_cast<pthread_t>(thread.id), nullptr);
  thread.id = 0;
}

}  // namespace

bool thread_start(Thread& thread, void (*body)(void*), void* arg, void* stack,
                  std::size_t stack_bytes) {
  return start_thread(thread, body, arg, stack, stack_bytes);
}

void thread_join(Thread& thread) { join_thread(thread); }

void gate_lock() { pthread_mutex_lock(&gate_mutex); }
void gate_unlock() { pthread_mutex_unlock(&gate_mutex); }
void gate_wait(int condition) { pthread_cond_wait(&gate_condition[condition], &gate_mutex); }
void gate_wake(int condition) { pthread_cond_broadcast(&gate_condition[condition]); }

}  // namespace platform
