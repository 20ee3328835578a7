// The timing entropy pool behind the initialisation vector: 32 sample bytes and a
// fill count. A sample is the low byte of the time elapsed on the process clock
// since the sampler was initialised, taken when the clock next moves after the
// call; the driver samples right after the user acts, so the bytes depend on the
// user's timing.
//
// Module state: the sampler's last and start readings, one instance per program.
#pragma once

#include <cstdint>

constexpr int entropy_pool_bytes = 32;
constexpr int entropy_poll_limit = 100000;

struct EntropyPool {
  std::uint8_t bytes[entropy_pool_bytes];
  std::uint16_t fill;  // index of the next byte to fill; full at 32 or more
};

// With pool null (and fill null): initialise, the one clock reading becomes both
// the last and the start reading. Otherwise add one sample at pool[*fill] and
// advance *fill, or do nothing when *fill >= 32. When the clock does not move
// within entropy_poll_limit polls, the sample is the low byte of the calendar time
// and the last reading stays as it was.
void sample_entropy(std::uint8_t* pool, std::uint16_t* fill);
