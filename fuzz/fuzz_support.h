// Shared by the fuzz targets: a check that stops the fuzzer with a message (a
// finding), and the reset of the program-wide state between two inputs.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "crypto/blowfish.h"
#include "driver/options.h"
#include "driver/run.h"
#include "platform/fake/fake_platform.h"
#include "run_state.h"
#include "safety/entropy.h"
#include "safety/fatal.h"

#define FUZZ_CHECK(condition, ...)                                                         \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                                   \
      std::fputc('\n', stderr);                                                            \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace fuzz {

// Everything a run leaves behind, back to how a fresh process starts: the fake
// emptied, the scanners at 1, the clean-up registry empty, no interrupt hold, the
// sampler initialised with a clock that moves at every reading (so no sample ever
// waits out the poll limit), the pool at its start-up fill.
inline void reset_program_state() {
  reset_run_state();
  fake::moving_clock(3);
  sample_entropy(nullptr, nullptr);
  entropy_pool.fill = 6;
}

}  // namespace fuzz
