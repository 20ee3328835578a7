#include "safety/entropy.h"

#include "platform/platform.h"

namespace {

// The reading the next sample must differ from, and the reading every sample is
// measured from.
std::uint32_t sampler_last = 0;
std::uint32_t sampler_start = 0;

std::uint8_t low_byte(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFFu); }

}  // namespace

// see safety/entropy.h
void sample_entropy(std::uint8_t* pool, std::uint16_t* fill) {
  if (pool == nullptr) {
    const std::uint32_t reading = platform::clock_centis();
    sampler_last = reading;
    sampler_start = reading;
    return;
  }
  if (fill == nullptr || *fill >= entropy_pool_bytes) {
    return;
  }
  for (std::uint32_t polls = 0; polls < static_cast<std::uint32_t>(entropy_poll_limit); ++polls) {
    if (platform::clock_centis() != sampler_last) {
      // The reading right after the step, not the one that saw it: the first
      // only tells that the clock moved.
      const std::uint32_t second = platform::clock_centis();
      pool[*fill] = low_byte(second - sampler_start);
      *fill = static_cast<std::uint16_t>(*fill + 1u);
      sampler_last = second;
      return;
    }
    // A hundred thousand bare clock reads take about 3 ms, less than one 10 ms
    // step of the clock, so without a pause the limit would end nearly every
    // sample early and the pool would fill with calendar-time bytes.
    platform::clock_poll_pause();
  }
  // The clock stood still: fall back to the calendar time. The last reading is
  // left as it was, so the next sample again waits for a move from it.
  pool[*fill] = low_byte(platform::calendar_seconds());
  *fill = static_cast<std::uint16_t>(*fill + 1u);
}
