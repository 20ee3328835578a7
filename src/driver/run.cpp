// see run.h
#include "driver/run.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "platform/platform.h"
#include "safety/fatal.h"
#include "safety/shown_text.h"

EntropyPool entropy_pool;

namespace {

constexpr double version = 1.2;
constexpr const char* maker_address = "https://quillane.org";

char* program_path = nullptr;

// The start-up sample waits for the clock's next 10 ms step, and only an
// encryption ever reads the pool. So it is taken when the run first samples, just
// before the sample that follows the option that sets encrypt: an encryption's
// pool holds the same samples in the same order, and any other run never waits
// for the clock.
bool start_up_sample_due = false;

// The extension is cut only at a '.' inside the last path component that is not
// its first character, so "./build/quillane" keeps its path whole.
void cut_extension(char* path) {
  char* last_component = std::strrchr(path, '/');
  last_component = last_component == nullptr ? path : last_component + 1;
  char* dot = std::strrchr(last_component, '.');
  if (dot != nullptr && dot != last_component) *dot = '\0';
}

}  // namespace

void run_start_up(int argc, char** argv) {
  const char* given = argc > 0 && argv[0] != nullptr ? argv[0] : "quillane";
  std::size_t length = std::strlen(given);
  std::free(program_path);  // a harness may run start-up more than once
  program_path = static_cast<char*>(std::malloc(length + 1));
  if (program_path == nullptr) std::abort();
  std::memcpy(program_path, given, length + 1);

  // The argument vector's address varies with address randomisation; both halves
  // of the 64-bit address enter the pool.
  auto address = reinterpret_cast<std::uintptr_t>(argv);
  store_le32(entropy_pool.bytes,
             static_cast<std::uint32_t>(address) ^ static_cast<std::uint32_t>(address >> 32));
  store_le32(entropy_pool.bytes + 4, platform::calendar_seconds());
  sample_entropy(nullptr, nullptr);
  entropy_pool.fill = 6;
  start_up_sample_due = true;

  shown_printf("%s: Quillane, V:%.2f (%s)\n", program_path, version, maker_address);

  cut_extension(program_path);
  const char* slash = std::strrchr(program_path, '/');
  set_program_name(slash == nullptr ? program_path : slash + 1);
}

// The samples follow the user's actions, and only an encryption needs a vector.
// Each is followed by check_interrupt, in every mode: those are the points where
// an interrupt that arrived outside any console read is noticed.
void sample_while_encrypting(RunMode mode) {
  if (mode != RunMode::encrypt) return;
  if (start_up_sample_due) {
    start_up_sample_due = false;
    sample_entropy(entropy_pool.bytes, &entropy_pool.fill);
  }
  sample_entropy(entropy_pool.bytes, &entropy_pool.fill);
}

const char* program_path_cut() { return program_path; }
