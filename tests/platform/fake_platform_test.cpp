// The fake platform keeps the promises of fake_platform.h, which the unit tests of
// every subsystem rely on.
#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "platform/platform.h"

namespace {

class FakePlatform : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(FakePlatform, KeystrokesAndLinesShareOneInput) {
  fake::set_input("ab\ncd");
  EXPECT_EQ(platform::console_peek_byte(10), 'a');
  EXPECT_EQ(platform::console_read_byte(), 'a');
  char line[8];
  EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 2);
  EXPECT_STREQ(line, "b\n");
  EXPECT_EQ(platform::stdin_read_line(line, 2), 1);  // capacity - 1 bytes at most
  EXPECT_STREQ(line, "c");
  EXPECT_EQ(platform::console_read_byte(), 'd');
  EXPECT_EQ(platform::console_read_byte(), -1);
  EXPECT_EQ(platform::console_peek_byte(0), -1);
  EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 0);
  EXPECT_STREQ(line, "");
  EXPECT_FALSE(platform::console_key_waiting());
}

TEST_F(FakePlatform, OnlyTypedAheadBytesWaitOnATerminal) {
  fake::add_input("later");
  fake::type_ahead("xy");
  EXPECT_FALSE(platform::console_key_waiting());  // not a terminal: never waiting
  fake::set_terminal(true);
  EXPECT_TRUE(platform::console_key_waiting());
  EXPECT_EQ(platform::console_read_byte(), 'x');
  EXPECT_EQ(platform::console_read_byte(), 'y');
  EXPECT_FALSE(platform::console_key_waiting());
  EXPECT_EQ(platform::console_read_byte(), 'l');
}

TEST_F(FakePlatform, InjectedInterruptEndsReadsAndStaysNoted) {
  fake::set_input("abc");
  fake::interrupt_after_reads(1, SIGINT);
  EXPECT_EQ(platform::console_read_byte(), 'a');
  EXPECT_EQ(platform::interrupt_pending(), 0);
  EXPECT_EQ(platform::console_read_byte(), -1);
  EXPECT_EQ(platform::interrupt_pending(), SIGINT);
  char line[8] = "junk";
  EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 0);
  EXPECT_STREQ(line, "");
}

TEST_F(FakePlatform, OutputIsCapturedApartAndTheStreamCanFail) {
  platform::console_put('#');
  EXPECT_TRUE(platform::msg_printf("%s(%d)", "q", 12));
  EXPECT_TRUE(platform::msg_putc('\n'));
  EXPECT_EQ(fake::console_output(), "#");
  EXPECT_EQ(fake::message_output(), "q(12)\n");
  fake::fail_message_stream();
  EXPECT_FALSE(platform::msg_write("x", 1));
  EXPECT_FALSE(platform::msg_flush());
  EXPECT_EQ(fake::message_output(), "q(12)\n");
  platform::console_keys_begin();
  EXPECT_EQ(fake::keys_sessions_open(), 1);
  platform::console_keys_end();
  EXPECT_EQ(fake::keys_sessions_open(), 0);
}

TEST_F(FakePlatform, ScriptedClockRepeatsItsLastReading) {
  fake::script_clock({5, 7});
  EXPECT_EQ(platform::clock_centis(), 5u);
  EXPECT_EQ(platform::clock_centis(), 7u);
  EXPECT_EQ(platform::clock_centis(), 7u);
  EXPECT_EQ(fake::clock_reads(), 3u);
  fake::set_clock(0x10000u);
  EXPECT_EQ(platform::clock_centis(), 0x10000u);
  fake::set_calendar(1234);
  EXPECT_EQ(platform::calendar_seconds(), 1234u);
}

TEST_F(FakePlatform, RandomGeneratorIsSeededAndRecorded) {
  platform::random_seed(77);
  const int a = platform::random_next();
  const int b = platform::random_next();
  platform::random_seed(77);
  EXPECT_EQ(platform::random_next(), a);
  EXPECT_EQ(fake::random_seed_used(), 77);
  EXPECT_EQ(fake::random_values_drawn(), (std::vector<int>{a, b, a}));
  for (int i = 0; i < 1000; ++i) {
    const int v = platform::random_next();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
  }
}

TEST_F(FakePlatform, AccessFollowsPermAndLinksShareTheEntry) {
  fake::put_file("r", "x", fake::Perm::read);
  fake::put_file("w", "x", fake::Perm::write);
  fake::put_file("dev", "", fake::Perm::read_write, false);
  fake::link_file("r", "alias");
  EXPECT_TRUE(platform::file_access("r", platform::Access::readable));
  EXPECT_FALSE(platform::file_access("r", platform::Access::writable));
  EXPECT_FALSE(platform::file_access("w", platform::Access::read_write));
  EXPECT_FALSE(platform::file_access("none", platform::Access::exists));
  EXPECT_TRUE(platform::file_same("r", "alias"));
  EXPECT_FALSE(platform::file_same("r", "w"));
  EXPECT_FALSE(platform::file_is_regular("dev"));
  EXPECT_TRUE(platform::file_remove("alias"));
  EXPECT_TRUE(fake::file_exists("r"));
  EXPECT_FALSE(platform::file_remove("alias"));
}

TEST_F(FakePlatform, UpdateStreamSharesOnePositionForReadAndWrite) {
  fake::put_file("f", "0123456789");
  platform::Stream* s = platform::stream_open("f", platform::StreamMode::update);
  ASSERT_NE(s, nullptr);
  char got[4] = {};
  EXPECT_EQ(platform::stream_read(s, got, 3), 3u);
  EXPECT_EQ(platform::stream_tell(s), 3);
  ASSERT_TRUE(platform::stream_seek(s, 2));
  EXPECT_EQ(platform::stream_write(s, "ab", 2), 2u);
  EXPECT_EQ(platform::stream_tell(s), 4);
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_EQ(platform::stream_tell(s), 4);
  EXPECT_EQ(fake::file_data("f"), "01ab456789");
  const auto& log = fake::file_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].kind, fake::Event::open);
  EXPECT_EQ(log[0].data, "rb+");
  EXPECT_EQ(log[1].kind, fake::Event::seek);
  EXPECT_EQ(log[2].kind, fake::Event::write);
  EXPECT_EQ(log[2].offset, 2);
  EXPECT_EQ(log[2].data, "ab");
  EXPECT_EQ(log[3].kind, fake::Event::close);
  EXPECT_EQ(fake::streams_open(), 0);
}

TEST_F(FakePlatform, OpenModesFollowTheFile) {
  fake::put_file("old", "data", fake::Perm::read_write);
  fake::put_file("ro", "data", fake::Perm::read);
  fake::put_file("dev", "", fake::Perm::read_write, false);
  using platform::StreamMode;
  EXPECT_EQ(platform::stream_open("missing", StreamMode::read), nullptr);
  EXPECT_EQ(platform::stream_open("missing", StreamMode::overwrite), nullptr);
  EXPECT_EQ(platform::stream_open("dev", StreamMode::overwrite), nullptr);
  EXPECT_EQ(platform::stream_open("ro", StreamMode::update), nullptr);
  platform::Stream* over = platform::stream_open("old", StreamMode::overwrite);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(platform::stream_write(over, "XY", 2), 2u);
  EXPECT_TRUE(platform::stream_close(over));
  EXPECT_EQ(fake::file_data("old"), "XYta");  // not truncated
  platform::Stream* fresh = platform::stream_open("new", StreamMode::write);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fake::file_exists("new"));
  platform::Stream* trunc = platform::stream_open("old", StreamMode::write);
  ASSERT_NE(trunc, nullptr);
  EXPECT_EQ(fake::file_data("old"), "");
  platform::Stream* null_dev = platform::stream_open("dev", StreamMode::write);
  ASSERT_NE(null_dev, nullptr);
  EXPECT_FALSE(platform::stream_is_regular(null_dev));
  EXPECT_EQ(platform::stream_write(null_dev, "gone", 4), 4u);
  EXPECT_EQ(fake::file_data("dev"), "");
  EXPECT_EQ(fake::streams_open(), 3);
}

TEST_F(FakePlatform, InjectedFileFaults) {
  fake::put_file("f", "");
  fake::fail_writes_beyond("f", 5);
  platform::Stream* s = platform::stream_open("f", platform::StreamMode::write);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(platform::stream_write(s, "abcd", 4), 4u);
  EXPECT_EQ(platform::stream_write(s, "efgh", 4), 1u);
  EXPECT_EQ(platform::stream_write(s, "i", 1), 0u);
  EXPECT_FALSE(platform::stream_close(s));
  EXPECT_EQ(fake::file_data("f"), "abcde");

  fake::fail_open("g", 2);
  fake::put_file("g", "x");
  platform::Stream* first = platform::stream_open("g", platform::StreamMode::read);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(platform::stream_open("g", platform::StreamMode::read), nullptr);
  EXPECT_NE(platform::stream_open("g", platform::StreamMode::read), nullptr);
  fake::fail_close("g");
  EXPECT_FALSE(platform::stream_close(first));

  fake::reserve_answer(2);
  EXPECT_EQ(platform::stream_reserve(first, 100), platform::Reserve::unsupported);  // closed
  // A written stream whose close reports a loss stays open, for the rub-out.
  EXPECT_EQ(platform::stream_reserve(s, 100), platform::Reserve::no_room);
  EXPECT_TRUE(platform::stream_overwrite_begin(s));
  platform::Stream* r = platform::stream_open("g", platform::StreamMode::update);
  EXPECT_EQ(platform::stream_reserve(r, 100), platform::Reserve::no_room);
  EXPECT_EQ(fake::file_log().back().kind, fake::Event::reserve);
  EXPECT_EQ(fake::file_log().back().offset, 100);
}

TEST_F(FakePlatform, ProcessExitReturnsToTheInnermostRun) {
  EXPECT_EQ(FAKE_RUN(platform::process_exit(3)), 3);
  EXPECT_EQ(fake::last_exit_status(), 3);
  EXPECT_EQ(FAKE_RUN((void)0), -1);
  int inner = 0;
  const int outer = FAKE_RUN({
    inner = FAKE_RUN(platform::process_exit(1));
    platform::process_exit(0);
  });
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 0);
}

}  // namespace
