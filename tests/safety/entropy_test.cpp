// The timing sampler against a scripted clock: what it reads, which reading it
// keeps, and where the sample lands.
#include "safety/entropy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/fake/fake_platform.h"

namespace {

constexpr std::uint8_t untouched = 0x5A;

class EntropyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    std::memset(pool.bytes, untouched, sizeof pool.bytes);
    pool.fill = 6;
  }

  // Initialises the sampler at start and returns the clock reads so far.
  std::uint64_t start_at(std::uint32_t start) {
    fake::set_clock(start);
    sample_entropy(nullptr, nullptr);
    return fake::seen.clock_reads;
  }

  // Every byte outside first..last still holds what SetUp put there.
  void expect_untouched_outside(int first, int last) {
    for (int i = 0; i < entropy_pool_bytes; ++i) {
      if (i < first || i > last) {
        EXPECT_EQ(pool.bytes[i], untouched) << "byte " << i;
      }
    }
  }

  EntropyPool pool{};
};

TEST_F(EntropyTest, InitialisingReadsTheClockOnceAndLeavesACountAlone) {
  std::uint16_t fill = 7;
  fake::set_clock(1234);
  sample_entropy(nullptr, &fill);
  EXPECT_EQ(fill, 7);
  EXPECT_EQ(fake::seen.clock_reads, 1u);
}

class FullPoolTest : public EntropyTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(FullPoolTest, ReadsNoClockAndChangesNothing) {
  const std::uint64_t reads = start_at(10);
  fake::script_clock({11, 12, 13});
  pool.fill = GetParam();
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(fake::seen.clock_reads, reads);
  EXPECT_EQ(pool.fill, GetParam());
  expect_untouched_outside(0, -1);
}

INSTANTIATE_TEST_SUITE_P(Counts, FullPoolTest,
                         ::testing::Values(entropy_pool_bytes, entropy_pool_bytes + 1, 0x8000,
                                           0xFFFF));

TEST_F(EntropyTest, TheLastByteFillsThePoolAndTheNextCallDoesNothing) {
  start_at(0);
  fake::script_clock({1, 9});
  constexpr int last = entropy_pool_bytes - 1;
  pool.fill = last;
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(pool.fill, entropy_pool_bytes);
  EXPECT_EQ(pool.bytes[last], 9);
  expect_untouched_outside(last, last);

  const std::uint64_t reads = fake::seen.clock_reads;
  fake::set_clock(200);
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(pool.fill, entropy_pool_bytes);
  EXPECT_EQ(fake::seen.clock_reads, reads);
}

struct ElapsedCase {
  const char* name;
  std::uint32_t start;
  std::uint32_t moved;   // the reading that shows the clock moved
  std::uint32_t second;  // the reading taken right after it
  std::uint8_t sample;
};

void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.name; }

class ElapsedTest : public EntropyTest, public ::testing::WithParamInterface<ElapsedCase> {};

TEST_P(ElapsedTest, TheSampleIsTheSecondReadingLessTheStart) {
  const ElapsedCase& c = GetParam();
  fake::set_calendar(0x123456EE);  // a fallback would show as 0xEE
  const std::uint64_t reads = start_at(c.start);
  fake::script_clock({c.moved, c.second});
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(pool.bytes[6], c.sample);
  EXPECT_EQ(pool.fill, 7);
  EXPECT_EQ(fake::seen.clock_reads, reads + 2);
  expect_untouched_outside(6, 6);

  // The second reading is now the last one: a clock that stays on it gives no
  // clock sample, only the fallback after the whole poll limit.
  const std::uint64_t before_stuck = fake::seen.clock_reads;
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(fake::seen.clock_reads - before_stuck, static_cast<std::uint64_t>(entropy_poll_limit));
  EXPECT_EQ(pool.bytes[7], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElapsedTest,
    ::testing::Values(ElapsedCase{"Plain", 34, 35, 100, 66},
                      ElapsedCase{"WrapsAt256", 34, 35, 300, 10},
                      ElapsedCase{"UpperHalfChangeCounts", 5, 0x00010005, 0x00010005, 0},
                      ElapsedCase{"TopBitChangeCounts", 0x7FFFFF10, 0xFFFFFF10, 0xFFFFFF11, 1},
                      ElapsedCase{"ClockWrapsAround", 0xFFFFFFF0, 0xFFFFFFF0 + 3, 0x00000005, 21}),
    [](const ::testing::TestParamInfo<ElapsedCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(EntropyTest, AStuckClockFallsBackToTheCalendarAfterExactlyThePollLimit) {
  const std::uint64_t reads = start_at(50);
  fake::set_calendar(0x0000ABCD);
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(fake::seen.clock_reads - reads, static_cast<std::uint64_t>(entropy_poll_limit));
  EXPECT_EQ(pool.bytes[6], 0xCD);
  EXPECT_EQ(pool.fill, 7);

  // The last reading stays stale, so the next sample takes the same path.
  fake::set_calendar(0x00001234);
  const std::uint64_t second = fake::seen.clock_reads;
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(fake::seen.clock_reads - second, static_cast<std::uint64_t>(entropy_poll_limit));
  EXPECT_EQ(pool.bytes[7], 0x34);

  // Once the clock moves, samples count from the start reading again.
  fake::set_clock(77);
  sample_entropy(pool.bytes, &pool.fill);
  EXPECT_EQ(pool.bytes[8], 77 - 50);
  EXPECT_EQ(pool.fill, 9);
  expect_untouched_outside(6, 8);
}

}  // namespace
