// see pipeline.h
#include "driver/pipeline.h"

#include <atomic>
#include <cstring>

#include "io/block_sink.h"
#include "io/block_source.h"
#include "safety/fatal.h"
#include "safety/wipe.h"

namespace {

constexpr std::size_t chunk_bytes = block_source_chunk_bytes;
// Every worker busy, one slot being written, one ready behind it and one being
// filled: the writer and the workers never wait for a slot while the main thread
// keeps up. With the writer alone three would do; the rest are never touched.
constexpr std::size_t slot_count = pipeline_max_workers + 3;
constexpr int max_threads = pipeline_max_workers + 1;
// The threads run the cipher and one write call; sanitizer builds need more.
constexpr std::size_t stack_bytes = 256 * 1024;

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
  std::size_t bytes;
  // data[0, touched) is all that ever held data: the wipe stops there.
  std::size_t touched;
  std::uint8_t chain[block_bytes];
  alignas(64) std::uint8_t data[chunk_bytes];
};

Slot slots[slot_count];
alignas(4096) std::uint8_t stacks[max_threads][stack_bytes];
platform::Thread threads[max_threads];
int threads_started = 0;

platform::Stream* output_stream = nullptr;
int failed_write_line = 0;
const char* output_name = nullptr;
const KeySchedule* shared_schedule = nullptr;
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

// Waits until the slot is in state want (true) or everything stops (false). The
// states change under the gate's lock, so no change slips between the test and
// the wait.
bool await(Slot& slot, std::uint32_t want) {
  if (slot.state.load(std::memory_order_acquire) == want) return true;
  platform::gate_lock();
  for (;;) {
    if (stopped.load(std::memory_order_acquire)) break;
    if (slot.state.load(std::memory_order_acquire) == want) {
      platform::gate_unlock();
      return true;
    }
    platform::gate_wait(condition_of(slot));
  }
  platform::gate_unlock();
  return false;
}

void publish(Slot& slot, std::uint32_t state) {
  platform::gate_lock();
  slot.state.store(state, std::memory_order_release);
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
    if (write_block(false, output_stream, slot.data, length) < length) {
      // Nothing after a failed write may reach the file: everyone stops here.
      write_failed.store(true, std::memory_order_release);
      stop_all();
      return;
    }
    publish(slot, state_of(sequence + static_cast<std::uint32_t>(slot_count), phase_free));
  }
}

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
  while (low < stack_bytes && stack[low] == 0) ++low;
  if (low < stack_bytes) secure_wipe(stack + low, stack_bytes - low);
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

[[noreturn]] void report_write_failure() {
  fatal(failed_write_line, "Error writing to %s\n", output_name);
}

// Called first by fatal, on the main thread. A write that failed before is what
// ended the run: fatal starts again with its line (nothing is called first any
// more).
void stop_for_fatal() {
  if (stop_and_wipe()) report_write_failure();
}

}  // namespace

int pipeline_plan(bool decrypt, platform::Stream* input, platform::Stream* output) {
  if (input == nullptr || output == nullptr || input == output) return -1;
  if (!platform::stream_is_regular(input) || !platform::stream_is_regular(output)) return -1;
  if (platform::stream_size(input) < pipeline_min_input_bytes) return -1;
  const int cpus = platform::cpus_usable();
  if (cpus < 2) return -1;
  if (!decrypt) return 0;
  return cpus < pipeline_max_workers ? cpus : pipeline_max_workers;
}

bool pipeline_start(platform::Stream* output, const KeySchedule& schedule, int workers,
                    int write_line, const char* dest) {
  output_stream = output;
  failed_write_line = write_line;
  output_name = dest;
  shared_schedule = &schedule;
  next_ticket.store(0, std::memory_order_relaxed);
  write_failed.store(false, std::memory_order_relaxed);
  stopped.store(false, std::memory_order_relaxed);
  next_fill = 0;
  for (std::size_t i = 0; i < slot_count; ++i) {
    slots[i].state.store(state_of(static_cast<std::uint32_t>(i), phase_free),
                         std::memory_order_relaxed);
  }
  running = true;
  threads_started = 0;
  fatal_calls_first(stop_for_fatal);
  if (!platform::thread_start(threads[0], writer_body, nullptr, stacks[0], stack_bytes)) {
    stop_and_wipe();
    return false;
  }
  threads_started = 1;
  for (int i = 0; i < workers && i < pipeline_max_workers; ++i) {
    if (!platform::thread_start(threads[threads_started], worker_body, nullptr,
                                stacks[threads_started], stack_bytes)) {
      break;
    }
    ++threads_started;
  }
  // Chunks handed over for deciphering need at least one worker to go on.
  if (workers > 0 && threads_started == 1) {
    stop_and_wipe();
    return false;
  }
  return true;
}

std::uint8_t* pipeline_slot() {
  Slot& slot = slot_for(next_fill);
  if (!await(slot, state_of(next_fill, phase_free))) return nullptr;
  return slot.data;
}

void pipeline_write(std::size_t bytes) {
  Slot& slot = slot_for(next_fill);
  slot.bytes = bytes;
  if (bytes > slot.touched) slot.touched = bytes;
  publish(slot, state_of(next_fill, phase_write));
  ++next_fill;
}

void pipeline_decipher_and_write(std::size_t bytes, const std::uint8_t chain[block_bytes]) {
  Slot& slot = slot_for(next_fill);
  slot.bytes = bytes;
  if (bytes > slot.touched) slot.touched = bytes;
  std::memcpy(slot.chain, chain, block_bytes);
  publish(slot, state_of(next_fill, phase_decipher));
  ++next_fill;
}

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
