// see pipeline.h
#include "driver/pipeline.h"

#include <atomic>
#include <cstring>

#include "io/block_sink.h"
#include "io/block_source.h"
#include "safety/fatal.h"
#include "safety/wipe.h"

namespace {

// Every worker busy, one slot being written, one ready behind it and one being
// filled: the writer and the workers never wait for a slot while the main thread
// keeps up. With the writer alone three would do; the rest are never touched.
constexpr std::size_t slot_count = pipeline_max_workers + 3;
constexpr int max_threads = pipeline_max_workers + 1;
// The threads run the cipher and one write call, in about 5 KiB of stack (the
// thread's own record and its TLS included); sanitizer builds need far more. Every
// page of a stack is read once by the wipe after the join, so a stack costs its
// size in page faults: it is kept small.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLANE_PIPELINE_BIG_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLANE_PIPELINE_BIG_STACKS 1
#endif
#endif
#ifdef QUILLANE_PIPELINE_BIG_STACKS
constexpr std::size_t thread_stack_bytes = 256 * 1024;
#else
constexpr std::size_t thread_stack_bytes = 64 * 1024;
#endif

// A slot's state is its sequence number (the chunk of the pass that it holds or is
// free for) times 4 plus the phase. Waiting for an exact state rules out taking a
// slot a round early.
constexpr std::uint32_t phase_free = 0;
constexpr std::uint32_t phase_decipher = 1;
constexpr std::uint32_t phase_write = 2;
constexpr std::uint32_t state_of(std::uint32_t sequence, std::uint32_t phase) {
  return (sequence << 2) | phase;
}

struct Slot {
  alignas(64) std::atomic<std::uint32_t> state;
  // Threads in await on this slot (changed under the gate's lock): a hand-over
  // that nobody waits for takes neither the lock nor a wake-up.
  std::atomic<int> waiters;
  std::size_t bytes;
  // data[0, touched) is all that ever held data: the wipe stops there.
  std::size_t touched;
  std::uint8_t chain[block_bytes];
  // Room for one chunk, read straight into it (read_blocks_into).
  alignas(64) std::uint8_t data[block_source_buffer_bytes];
};

Slot slots[slot_count];
alignas(4096) std::uint8_t stacks[max_threads][thread_stack_bytes];
platform::Thread threads[max_threads];
int threads_started = 0;  // the writer first, then the workers

// The error of the bulk write, and the output's name for its message.
WriteError failed_write = error_cipher_block_write;
const char* output_name = nullptr;
const KeySchedule* shared_schedule = nullptr;
int workers_wanted = 0;
std::atomic<std::uint32_t> next_ticket{0};  // the next chunk a worker takes
std::atomic<bool> write_failed{false};
// Every thread leaves at its next wait: the pass is over or a write failed.
std::atomic<bool> stopped{false};
std::uint32_t next_fill = 0;  // the main thread's next chunk
bool running = false;

std::size_t index_of(std::uint32_t sequence) { return sequence % slot_count; }
Slot& slot_for(std::uint32_t sequence) { return slots[index_of(sequence)]; }
int condition_of(const Slot& slot) { return static_cast<int>(&slot - slots); }
static_assert(slot_count <= platform::gate_conditions);

// Waits until the slot is in state want (true) or everything stops (false); only
// the thread that waits for a state moves the slot on from it. A waiter counts
// itself in and then tests the state, and publish sets the state and then looks
// for waiters, all in one order (seq_cst): either the waiter sees the new state
// or publish sees the waiter, and then takes the lock, which the waiter holds
// until it sleeps, before it wakes it. So no change slips between the test and the
// wait, and a hand-over that nobody waits for takes neither the lock nor a wake-up.
bool await(Slot& slot, std::uint32_t want) {
  if (slot.state.load(std::memory_order_acquire) == want) return true;
  bool reached = false;
  platform::gate_lock();
  slot.waiters.fetch_add(1);
  for (;;) {
    if (stopped.load(std::memory_order_acquire)) break;
    if (slot.state.load() == want) {
      reached = true;
      break;
    }
    platform::gate_wait(condition_of(slot));
  }
  slot.waiters.fetch_sub(1);
  platform::gate_unlock();
  return reached;
}

void publish(Slot& slot, std::uint32_t state) {
  slot.state.store(state);
  if (slot.waiters.load() == 0) return;
  platform::gate_lock();
  platform::gate_unlock();
  platform::gate_wake(condition_of(slot));
}

void stop_all() {
  platform::gate_lock();
  stopped.store(true, std::memory_order_release);
  platform::gate_unlock();
  for (int i = 0; i < static_cast<int>(slot_count); ++i) platform::gate_wake(i);
}

void writer_body(void*) {
  for (std::uint32_t sequence = 0;; ++sequence) {
    Slot& slot = slot_for(sequence);
    if (!await(slot, state_of(sequence, phase_write))) return;
    const int length = static_cast<int>(slot.bytes);
    if (write_block(slot.data, length) < length) {
      // Nothing after a failed write may reach the file: everyone stops here.
      write_failed.store(true, std::memory_order_release);
      stop_all();
      return;
    }
    publish(slot, state_of(sequence + static_cast<std::uint32_t>(slot_count), phase_free));
  }
}

// CBC decryption of a chunk needs only its own cipher blocks and the one before,
// so the workers take chunks in any order; the writer still writes them in order.
void worker_body(void*) {
  for (;;) {
    const std::uint32_t ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slot_for(ticket);
    if (!await(slot, state_of(ticket, phase_decipher))) return;
    blowfish_cbc_decrypt(*shared_schedule, slot.chain, slot.data, slot.data,
                         slot.bytes / block_bytes);
    publish(slot, state_of(ticket, phase_write));
  }
}

// A stack is zero until a thread uses it (static memory, or wiped after the last
// use), and a thread uses it from the top down: from the lowest byte that is not
// zero up is all that may hold what the thread had in hand.
void wipe_used_stack(std::uint8_t* stack) {
  std::size_t low = 0;
  while (low < thread_stack_bytes && stack[low] == 0) ++low;
  if (low < thread_stack_bytes) secure_wipe(stack + low, thread_stack_bytes - low);
}

bool start_thread(void (*body)(void*)) {
  if (!platform::thread_start(threads[threads_started], body, nullptr, stacks[threads_started],
                              thread_stack_bytes)) {
    return false;
  }
  ++threads_started;
  return true;
}

// Stops and joins every thread and wipes what they used. Safe to call when
// nothing runs. True when a write had failed before the call.
bool stop_and_wipe() {
  if (!running) return false;
  const bool failed = write_failed.load(std::memory_order_acquire);
  running = false;
  fatal_calls_first(nullptr);
  stop_all();
  for (int i = 0; i < threads_started; ++i) platform::thread_join(threads[i]);
  for (int i = 0; i < threads_started; ++i) wipe_used_stack(stacks[i]);
  threads_started = 0;
  for (Slot& slot : slots) {
    secure_wipe(slot.data, slot.touched);
    slot.touched = 0;
    secure_wipe(slot.chain, sizeof slot.chain);
  }
  return failed;
}

[[noreturn]] void report_write_failure() { fatal(failed_write, output_name); }

// Called first by fatal, on the main thread. A write that failed before is what
// ended the run, as on one thread, where the failed write would have ended it
// first: fatal starts again with its error (nothing is called first any more).
void stop_for_fatal() {
  if (stop_and_wipe()) report_write_failure();
}

}  // namespace

// see pipeline.h
// An output that is not a regular file (a pipe, a terminal) could block the
// writer's writes for ever.
int pipeline_plan(bool decrypt, platform::Stream* input, platform::Stream* output) {
  if (input == nullptr || output == nullptr || input == output) return -1;
  if (!platform::stream_is_regular(input) || !platform::stream_is_regular(output)) return -1;
  const int cpus = platform::cpus_usable();
  if (cpus < 2) return -1;
  const std::int64_t min_bytes =
      cpus == 2 ? pipeline_min_input_bytes_two_cpus : pipeline_min_input_bytes;
  if (platform::stream_size(input) < min_bytes) return -1;
  if (!decrypt) return 0;
  return cpus < pipeline_max_workers ? cpus : pipeline_max_workers;
}

// see pipeline.h
bool pipeline_start(const KeySchedule& schedule, int workers, WriteError write_error,
                    const char* dest) {
  failed_write = write_error;
  output_name = dest;
  shared_schedule = &schedule;
  next_ticket.store(0, std::memory_order_relaxed);
  write_failed.store(false, std::memory_order_relaxed);
  stopped.store(false, std::memory_order_relaxed);
  next_fill = 0;
  for (std::size_t i = 0; i < slot_count; ++i) {
    slots[i].state.store(state_of(static_cast<std::uint32_t>(i), phase_free),
                         std::memory_order_relaxed);
    slots[i].waiters.store(0, std::memory_order_relaxed);
  }
  running = true;
  threads_started = 0;
  workers_wanted = workers < pipeline_max_workers ? workers : pipeline_max_workers;
  fatal_calls_first(stop_for_fatal);
  // The writer and, when deciphering, one worker now; the other workers one at a
  // time as chunks queue up that no worker has taken (pipeline_decipher_and_write),
  // so that a short input starts no more threads than it has chunks to share out.
  if (!start_thread(writer_body) || (workers_wanted > 0 && !start_thread(worker_body))) {
    // Chunks handed over for deciphering need at least one worker to go on.
    stop_and_wipe();
    return false;
  }
  return true;
}

// see pipeline.h
std::uint8_t* pipeline_slot() {
  Slot& slot = slot_for(next_fill);
  if (!await(slot, state_of(next_fill, phase_free))) return nullptr;
  return slot.data;
}

// see pipeline.h
void pipeline_write(std::size_t bytes) {
  Slot& slot = slot_for(next_fill);
  slot.bytes = bytes;
  if (bytes > slot.touched) slot.touched = bytes;
  publish(slot, state_of(next_fill, phase_write));
  ++next_fill;
}

// see pipeline.h
void pipeline_decipher_and_write(std::size_t bytes, const std::uint8_t chain[block_bytes]) {
  Slot& slot = slot_for(next_fill);
  slot.bytes = bytes;
  if (bytes > slot.touched) slot.touched = bytes;
  std::memcpy(slot.chain, chain, block_bytes);
  publish(slot, state_of(next_fill, phase_decipher));
  // Every worker is busy with an earlier chunk: one more, if the plan allows.
  // (One that fails to start leaves the work to those there are.)
  if (threads_started - 1 < workers_wanted &&
      next_ticket.load(std::memory_order_relaxed) <= next_fill) {
    start_thread(worker_body);
  }
  ++next_fill;
}

// see pipeline.h
void pipeline_finish() {
  if (!running) return;
  if (next_fill > 0) {
    // The writer goes in order: once the last chunk's slot is free for its next
    // round, every chunk has been written.
    const std::uint32_t last = next_fill - 1;
    await(slot_for(last), state_of(last + static_cast<std::uint32_t>(slot_count), phase_free));
  }
  stop_and_wipe();
  if (write_failed.load(std::memory_order_acquire)) report_write_failure();
}
