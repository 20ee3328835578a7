// The progress line: its text at the edges of every field, and when it is drawn,
// against the fake platform's settable clock and status line.
#include "io/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/platform.h"

namespace {

// Checks two things in turn: the text of one progress line, and the moments at which it is drawn.
// The text tests go through line(), which calls progress_format with made-up amounts, rates and
// widths and needs no clock. The drawing tests use the Progress fixture: it resets the fake, fixes
// the clock, then each test calls progress_start, moves the clock and steps through at(), and ends
// or inspects the pass by what fake::seen recorded. The clock must be set before progress_start,
// since elapsed times are counted from there.
constexpr std::uint64_t K = progress_unit_bytes;
constexpr std::uint64_t M = K * K;
constexpr std::uint64_t G = M * K;
constexpr std::uint64_t T = G * K;
constexpr std::uint64_t P = T * K;
// Wider than the lines these tests expect in full, so fields are dropped only where a test passes
// its own width.
constexpr std::size_t wide = 200;

std::string line(std::uint64_t done, std::uint64_t total, std::int64_t rate,
                 std::size_t columns = wide) {
  char out[progress_line_bytes + 1];
  const std::size_t n = progress_format(out, columns, done, total, rate);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do.
  EXPECT_LE(n, progress_line_bytes);
  EXPECT_LE(n, columns);
  return std::string(out, n);
}

// The bytes field of a line: what stands before " of " after the percentage.
std::string size_shown(std::uint64_t bytes) {
  // With done equal to total the percentage is "100%", with no padding, so the first double space
  // is the one after it: 1536 gives "100%  1.50 KiB of 1.50 KiB". A padded "  0%" would match at
  // its own leading spaces.
  const std::string text = line(bytes, bytes, progress_rate_unknown);
  const std::size_t from = text.find("  ") + 2;
  return text.substr(from, text.find(" of ") - from);
}

struct SizeCase {
  std::uint64_t bytes;
  const char* shown;
};

TEST(ProgressLine, SizesChangeUnitAtEachPowerAndAreCutNotRounded) {
  // Both sides of each unit change, and of each loss of a decimal. 10 * K - 1 is 10239 bytes, or
  // 9.999 KiB, and must be cut to 9.99; rounding would give 10.0.
  const std::vector<SizeCase> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {K - 1, "1023 B"},
      {K, "1.00 KiB"},
      {K + 1, "1.00 KiB"},
      {K + K / 2, "1.50 KiB"},
      {10 * K - 1, "9.99 KiB"},
      {10 * K, "10.0 KiB"},
      {100 * K - 1, "99.9 KiB"},
      {100 * K, "100 KiB"},
      {M - 1, "1023 KiB"},
      {M, "1.00 MiB"},
      {M + 1, "1.00 MiB"},
      {G - 1, "1023 MiB"},
      {G, "1.00 GiB"},
      {3 * G, "3.00 GiB"},
      {T - 1, "1023 GiB"},
      {T, "1.00 TiB"},
      {P - 1, "1023 TiB"},
      {P, "1.00 PiB"},
      {P * K - 1, "1023 PiB"},
      {P * K, "1024 PiB"},  // no unit above PiB
      {UINT64_MAX, "16383 PiB"},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(size_shown(c.bytes), c.shown) << c.bytes;
}

TEST(ProgressLine, PercentIsCutAndReachesAHundredOnlyAtTheEnd) {
  EXPECT_EQ(line(0, 3 * G, progress_rate_unknown), "  0%  0 B of 3.00 GiB  -- B/s  --:-- left");
  EXPECT_EQ(line(M - 1, 100 * M, 0).substr(0, 4), "  0%");
  EXPECT_EQ(line(M, 100 * M, 0).substr(0, 4), "  1%");
  EXPECT_EQ(line(M + 1, 100 * M, 0).substr(0, 4), "  1%");
  // One byte short of 3 GiB is over 99.99 percent, yet must not be rounded up to 100.
  EXPECT_EQ(line(3 * G - 1, 3 * G, 1).substr(0, 4), " 99%");
  EXPECT_EQ(line(3 * G, 3 * G, static_cast<std::int64_t>(M)),
            "100%  3.00 GiB of 3.00 GiB  1.00 MiB/s  0:00 left");
  // A file that grew while it was read counts as done, not as over 100%.
  EXPECT_EQ(line(5, 4, 1), "100%  5 B of 5 B  1 B/s  0:00 left");
  // Totals too large to multiply by 100.
  EXPECT_EQ(line(UINT64_MAX / 2, UINT64_MAX, 1).substr(0, 4), " 50%");
  // Dividing by a hundredth of the total, itself cut to 184467440737095516, would give 100 here,
  // so the percentage has to be held at 99 while a byte is missing.
  EXPECT_EQ(line(UINT64_MAX - 1, UINT64_MAX, 1).substr(0, 4), " 99%");
}

struct TimeCase {
  std::uint64_t left;
  std::int64_t rate;
  const char* shown;
};

TEST(ProgressLine, TimeLeftIsRoundedUpAndTakesHoursFromAnHour) {
  constexpr std::uint64_t hour = 3600;
  // 359999 seconds, or 99:59:59, the last value that keeps the hours to two digits; one second
  // more shows dashes.
  constexpr std::uint64_t longest = 100 * hour - 1;
  const std::vector<TimeCase> cases = {
      {0, 1, "0:00"},
      {1, 2, "0:01"},  // half a second is still a second to wait
      {59, 1, "0:59"},
      {60, 1, "1:00"},
      {hour - 1, 1, "59:59"},
      {hour, 1, "1:00:00"},
      {hour + 1, 1, "1:00:01"},
      {2 * hour * M, static_cast<std::int64_t>(M), "2:00:00"},
      {longest, 1, "99:59:59"},
      {longest + 1, 1, "--:--"},
      {5, 0, "--:--"},  // nothing moved: no end in sight
      {5, progress_rate_unknown, "--:--"},
  };
  for (const TimeCase& c : cases) {
    // done stays at 10, so what is left is exactly c.left, and a case with 0 left is a finished
    // pass.
    const std::uint64_t total = c.left + 10;
    const std::string text = line(10, total, c.rate);
    // The time is the last field, so the last double space is the separator in front of it.
    const std::size_t from = text.rfind("  ") + 2;
    EXPECT_EQ(text.substr(from), std::string(c.shown) + " left") << c.left << " at " << c.rate;
  }
}

TEST(ProgressLine, RateIsASizePerSecond) {
  // 2 MiB at 150 MiB/s takes about 0.013 seconds, which rounds up to 0:01.
  EXPECT_EQ(line(M, 3 * M, 150 * static_cast<std::int64_t>(M)),
            " 33%  1.00 MiB of 3.00 MiB  150 MiB/s  0:01 left");
  // A rate of zero is a measured one and is shown as such, while an unknown rate shows dashes;
  // neither gives a time.
  EXPECT_EQ(line(M, 3 * M, 0), " 33%  1.00 MiB of 3.00 MiB  0 B/s  --:-- left");
  EXPECT_EQ(line(0, 3 * M, progress_rate_unknown), "  0%  0 B of 3.00 MiB  -- B/s  --:-- left");
}

TEST(ProgressLine, ANarrowTerminalGetsAShorterLineOrNone) {
  const std::string full = line(M, 3 * M, static_cast<std::int64_t>(M));
  const std::string no_rate = " 33%  1.00 MiB of 3.00 MiB  0:02 left";
  const std::string no_bytes = " 33%  0:02 left";
  const std::string percent = " 33%";
  // Fatal, because the widths in the cases are taken from this text and its shorter forms.
  ASSERT_EQ(full, " 33%  1.00 MiB of 3.00 MiB  1.00 MiB/s  0:02 left");
  struct Case {
    std::size_t columns;
    std::string shown;
  };
  // Fields go in a fixed order as room shrinks: rate, bytes, time, then the percentage. Each form
  // is tried at its exact width and one column less: the full line has 49 characters, so 49
  // columns show it and 48 give the 37 of no_rate.
  const std::vector<Case> cases = {
      {full.size() + 1, full},        {full.size(), full},
      {full.size() - 1, no_rate},     {no_rate.size(), no_rate},
      {no_rate.size() - 1, no_bytes}, {no_bytes.size(), no_bytes},
      {no_bytes.size() - 1, percent}, {percent.size(), percent},
      {percent.size() - 1, ""},       {0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(M, 3 * M, static_cast<std::int64_t>(M), c.columns), c.shown) << c.columns;
  }
}

// ---- when the line is drawn

constexpr char erase[] = "\r\x1b[K";

// The bytes that draw text as the status line.
std::string drawn_as(const std::string& text) {
  // The return goes to the first column and the escape clears from the end of the text to the end
  // of the row, so a shorter line leaves no tail of a longer one.
  std::string bytes = "\r";
  bytes += text;
  bytes += "\x1b[K";
  return bytes;
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::set_message_terminal(true);
    fake::set_status_columns(79);
    fake::set_clock(start);
  }
  // elapsed counts in hundredths of a second from start, not from the previous call. The clock is
  // moved first so that the step sees the new time.
  static void at(std::uint32_t elapsed, std::uint64_t done) {
    fake::set_clock(start + elapsed);
    progress_step(done);
  }
  static std::size_t drawn() { return fake::seen.status_drawn.size(); }
  // Needs at least one draw: back() on an empty list is undefined.
  static std::string last() { return fake::seen.status_drawn.back(); }

  // Far above the delay, so code that took the clock's value for the elapsed time would draw at
  // the very first step.
  static constexpr std::uint32_t start = 5000;
  static constexpr std::uint32_t delay = progress_delay_centis;
  static constexpr std::uint32_t interval = progress_interval_centis;
};

TEST_F(Progress, NothingBeforeTheDelayThenAtEachInterval) {
  progress_start(static_cast<std::int64_t>(100 * M));
  at(0, 0);
  at(delay - 1, 10 * M);
  EXPECT_EQ(drawn(), 0u);
  at(delay, 10 * M);
  ASSERT_EQ(drawn(), 1u);
  // 10 MiB in the first second.
  EXPECT_EQ(last(), " 10%  10.0 MiB of 100 MiB  10.0 MiB/s  0:09 left");
  EXPECT_EQ(fake::seen.message_output, drawn_as(last()));
  // The interval is counted from the last draw; new bytes alone do not bring the next one forward.
  at(delay + interval - 1, 12 * M);
  EXPECT_EQ(drawn(), 1u);
  at(delay + interval, 12 * M);
  EXPECT_EQ(drawn(), 2u);
  progress_stop();
  EXPECT_FALSE(fake::seen.status_shown);
  EXPECT_TRUE(fake::seen.message_output.ends_with(erase));
}

TEST_F(Progress, APassUnderTheDelayShowsNothing) {
  progress_start(static_cast<std::int64_t>(M));
  // Reaching the total does not force a draw before the delay is over.
  at(delay - 1, M);
  progress_stop();
  EXPECT_EQ(drawn(), 0u);
  EXPECT_EQ(fake::seen.message_output, "");
}

TEST_F(Progress, NoSizeOrNoTerminalShowsNothingAndReadsNoClock) {
  for (const bool terminal : {false, true}) {
    for (const std::int64_t total : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}}) {
      // A terminal with a known size is the one combination that may draw; the other five must
      // stay silent.
      if (terminal && total > 0) continue;
      fake::reset();
      fake::set_message_terminal(terminal);
      fake::set_status_columns(79);
      // The baseline is read after the setup, so only reads made by the pass itself would show.
      const std::uint64_t reads = fake::seen.clock_reads;
      progress_start(total);
      for (std::uint32_t t = 0; t < 10 * delay; t += interval) at(t, 1);
      progress_stop();
      EXPECT_EQ(fake::seen.clock_reads, reads) << terminal << " " << total;
      EXPECT_EQ(drawn(), 0u);
      EXPECT_EQ(fake::seen.message_output, "");
    }
  }
}

TEST_F(Progress, InTheBackgroundNothingIsDrawnAndTheLineComesBackInFront) {
  progress_start(static_cast<std::int64_t>(100 * M));
  // Zero columns is how the fake presents a process in the background.
  fake::set_status_columns(0);
  at(delay, 10 * M);
  at(delay + interval, 11 * M);
  EXPECT_EQ(drawn(), 0u);
  fake::set_status_columns(79);
  at(delay + 2 * interval, 12 * M);
  EXPECT_EQ(drawn(), 1u);
  // A job sent to the background while its line is shown writes no erase: the
  // row the cursor is on belongs to the shell by then.
  fake::set_status_columns(0);
  progress_stop();
  EXPECT_FALSE(fake::seen.status_shown);
  EXPECT_FALSE(fake::seen.message_output.ends_with(erase));
}

TEST_F(Progress, AnythingWrittenErasesTheLineFirst) {
  progress_start(static_cast<std::int64_t>(100 * M));
  at(delay, 10 * M);
  ASSERT_TRUE(fake::seen.status_shown);
  // Taken while the line is shown, so the erase must come right after it and before the message.
  const std::string shown = fake::seen.message_output;
  platform::msg_printf("%s(%d) error: %s", "quillane", 600, "Interrupted, quitting\n");
  std::string expected = shown;
  expected += erase;
  expected += "quillane(600) error: Interrupted, quitting\n";
  EXPECT_EQ(fake::seen.message_output, expected);
  at(delay + interval, 11 * M);
  ASSERT_TRUE(fake::seen.status_shown);
  // Console output is captured separately, but the erase still goes to the message stream, where
  // the line was drawn.
  platform::console_put('#');
  EXPECT_FALSE(fake::seen.status_shown);
  EXPECT_TRUE(fake::seen.message_output.ends_with(erase));
  EXPECT_EQ(fake::seen.console_output, "#");
}

TEST_F(Progress, TheRateIsThatOfTheLastSamples) {
  progress_start(static_cast<std::int64_t>(1000 * M));
  std::uint64_t done = 0;
  // Starting at the delay makes each step draw. Twice the sample count pushes out the slower first
  // step, 1 MiB in a whole second.
  std::uint32_t t = delay;
  // 1 MiB a quarter of a second...
  for (std::size_t i = 0; i < 2 * progress_rate_samples; ++i, t += interval) at(t, done += M);
  EXPECT_NE(last().find("  4.00 MiB/s  "), std::string::npos) << last();
  // ... then nothing: once every sample is from the stall, nothing moves.
  for (std::size_t i = 0; i + 1 < progress_rate_samples; ++i, t += interval) at(t, done);
  // One stalled step short of a full set: the last step that moved bytes still counts, so the rate
  // is above zero until the next one.
  EXPECT_EQ(last().find("  0 B/s  --:-- left"), std::string::npos) << last();
  at(t, done);
  EXPECT_NE(last().find("  0 B/s  --:-- left"), std::string::npos) << last();
}

TEST_F(Progress, ANarrowTerminalDrawsWhatFitsAndNoneWhenNothingDoes) {
  progress_start(static_cast<std::int64_t>(100 * M));
  // The time form takes 15 characters and fits in 20 columns; with the bytes it would take 36.
  fake::set_status_columns(20);
  at(delay, 10 * M);
  ASSERT_EQ(drawn(), 1u);
  EXPECT_EQ(last(), " 10%  0:09 left");
  // Even the percentage takes four columns, so nothing is drawn and the count stays at one.
  fake::set_status_columns(3);
  at(delay + interval, 11 * M);
  EXPECT_EQ(drawn(), 1u);
  EXPECT_FALSE(fake::seen.status_shown);  // what no longer fits is erased
  EXPECT_TRUE(fake::seen.message_output.ends_with(erase));
}

}  // namespace
