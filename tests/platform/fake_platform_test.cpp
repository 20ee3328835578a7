// The controls of the fake platform (fake_platform.h), which the unit tests of
// every subsystem rely on: scripted input and interrupts, the captured console, the
// record of random values, the file log, permissions and injected faults, and the
// exit points. What the fake promises as a platform, the contract test checks
// over both implementations.
#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Sets the fake's controls, calls the platform functions they should affect, and compares the
// results with what fake::seen and the fake's files hold. The fake keeps its state in globals, so
// the reset before each test is what keeps input, faults, counts and logs from leaking into the
// next. Within a test the order of calls matters: injected faults count reads, opens or flushes,
// and several checks rely on what earlier lines left behind.
class FakePlatform : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(FakePlatform, OnlyTypedAheadBytesWaitOnATerminal) {
  fake::add_input("later");
  // Typed-ahead bytes are read before the scripted input, though that was added first; reading
  // goes x, y, z, then the l of "later".
  fake::type_ahead("xy");
  EXPECT_FALSE(platform::console_key_waiting());  // not a terminal: never waiting
  fake::set_terminal(true);
  EXPECT_TRUE(platform::console_key_waiting());
  EXPECT_EQ(platform::console_read_byte(), 'x');
  fake::type_ahead("z");  // after the bytes still waiting, before the rest
  EXPECT_EQ(platform::console_read_byte(), 'y');
  EXPECT_TRUE(platform::console_key_waiting());
  EXPECT_EQ(platform::console_read_byte(), 'z');
  // "later" is still unread here, but scripted input does not count as a waiting key.
  EXPECT_FALSE(platform::console_key_waiting());
  EXPECT_EQ(platform::console_read_byte(), 'l');
}

TEST_F(FakePlatform, AnInjectedInterruptEndsReadsAndStaysNoted) {
  fake::set_input("abc");
  fake::set_terminal(true);
  fake::type_ahead("t");
  // One read still succeeds; the interrupt arrives at the second, which returns -1 although "abc"
  // is there to be read.
  fake::interrupt_after_reads(1, SIGINT);
  EXPECT_EQ(platform::console_read_byte(), 't');
  EXPECT_EQ(platform::interrupt_pending(), 0);
  EXPECT_EQ(platform::console_read_byte(), -1);
  EXPECT_EQ(platform::interrupt_pending(), SIGINT);
  // Filled beforehand, so the check below proves that an interrupted read empties the line rather
  // than leaving it alone.
  char line[8] = "junk";
  EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(platform::console_peek_byte(0), -1);
  fake::type_ahead("w");
  EXPECT_FALSE(platform::console_key_waiting());  // nothing waits once interrupted

  // The interrupt stays pending until a reset, so the second half needs one to start without it.
  fake::reset();
  fake::set_input("abc");
  // No read is needed first, unlike the counted interrupt above.
  fake::raise_interrupt(SIGTERM);  // noted at once
  EXPECT_EQ(platform::interrupt_pending(), SIGTERM);
  EXPECT_EQ(platform::console_read_byte(), -1);
}

TEST_F(FakePlatform, ConsoleOutputIsKeptApartFromTheMessages) {
  platform::console_put('#');
  EXPECT_TRUE(platform::msg_printf("%s(%d)", "q", 12));
  EXPECT_EQ(fake::seen.console_output, "#");
  EXPECT_EQ(fake::seen.message_output, "q(12)");
  fake::fail_message_stream();
  EXPECT_FALSE(platform::msg_write("x", 1));  // refused at once: there is no buffer
  // A refused write leaves no trace in the captured text.
  EXPECT_EQ(fake::seen.message_output, "q(12)");
  fake::clear_output();
  EXPECT_EQ(fake::seen.console_output, "");
  EXPECT_EQ(fake::seen.message_output, "");
  platform::console_keys_begin();
  platform::console_keys_begin();
  // Sessions are counted, not just switched on and off: two begins need two ends.
  EXPECT_EQ(fake::seen.keys_sessions_open, 2);
  platform::console_keys_end();
  platform::console_keys_end();
  EXPECT_EQ(fake::seen.keys_sessions_open, 0);
}

TEST_F(FakePlatform, RandomValuesAndBytesAreRecordedAndSet) {
  platform::random_seed(77);
  const int a = platform::random_next();
  const int b = platform::random_next();
  // The same seed starts the sequence again, so the next value is a once more.
  platform::random_seed(77);
  EXPECT_EQ(platform::random_next(), a);
  EXPECT_EQ(fake::seen.random_seed_used, 77);
  // Seeding again does not clear the record: it holds all three draws in order.
  EXPECT_EQ(fake::seen.random_values_drawn, (std::vector<int>{a, b, a}));

  std::uint8_t bytes[5] = {};
  ASSERT_TRUE(platform::system_random(bytes, sizeof bytes));
  // The last of the five bytes, to show that the default fill reaches the end of the buffer.
  EXPECT_EQ(bytes[4], 0x5a);
  fake::set_system_random("ab");
  ASSERT_TRUE(platform::system_random(bytes, sizeof bytes));
  // The given bytes repeat to fill the request and start afresh with each call: "ab" over five
  // bytes is "ababa".
  EXPECT_EQ(std::string(bytes, bytes + 5), "ababa");
  fake::fail_system_random();
  EXPECT_FALSE(platform::system_random(bytes, sizeof bytes));
  // The refused call counts too: two that succeeded and one that failed.
  EXPECT_EQ(fake::seen.system_random_calls, 3);
}

TEST_F(FakePlatform, PermissionsAreTheEntrysOwn) {
  fake::put_file("r", "x", fake::Perm::read);
  fake::put_file("w", "x", fake::Perm::write);
  fake::put_file("none", "x", fake::Perm::none);
  using platform::Access;
  using platform::StreamMode;
  struct Case {
    const char* name;
    bool readable, writable, read_write;
  };
  for (const Case c : {Case{"r", true, false, false}, Case{"w", false, true, false},
                       Case{"none", false, false, false}}) {
    // An entry with no permission at all still exists.
    EXPECT_TRUE(platform::file_access(c.name, Access::exists)) << c.name;
    EXPECT_EQ(platform::file_access(c.name, Access::readable), c.readable) << c.name;
    EXPECT_EQ(platform::file_access(c.name, Access::writable), c.writable) << c.name;
    // False for all three, as none of them has both rights; opening for update below needs both as
    // well, while overwrite needs only the right to write.
    EXPECT_EQ(platform::file_access(c.name, Access::read_write), c.read_write) << c.name;
    EXPECT_EQ(platform::stream_open(c.name, StreamMode::read) != nullptr, c.readable) << c.name;
    EXPECT_EQ(platform::stream_open(c.name, StreamMode::update) != nullptr, c.read_write) << c.name;
    EXPECT_EQ(platform::stream_open(c.name, StreamMode::overwrite) != nullptr, c.writable)
        << c.name;
  }
  // Write mode would empty the file, so the refusal has to come before the truncation.
  EXPECT_EQ(platform::stream_open("r", StreamMode::write), nullptr);
  EXPECT_EQ(fake::file_data("r"), "x");  // a refused open truncates nothing
}

TEST_F(FakePlatform, TheFileLogRecordsEveryStepInOrder) {
  fake::put_file("f", "0123456789");
  platform::Stream* s = platform::stream_open("f", platform::StreamMode::update);
  ASSERT_NE(s, nullptr);
  char got[4] = {};
  EXPECT_EQ(platform::stream_read(s, got, 3), 3u);
  // The read left the position at 3; the seek moves it to 2, where the write then lands and is
  // logged.
  ASSERT_TRUE(platform::stream_seek(s, 2));
  EXPECT_EQ(platform::stream_write(s, "ab", 2), 2u);
  EXPECT_TRUE(platform::stream_sync(s));
  EXPECT_EQ(platform::stream_reserve(s, 100), platform::Reserve::done);
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_EQ(platform::stream_open("missing", platform::StreamMode::read), nullptr);
  EXPECT_TRUE(platform::file_remove("f"));

  using E = fake::Event;
  // Fields change meaning with the kind: data is the mode of an open or the bytes of a write;
  // offset is a seek's target, a write's position or the size asked of a reserve.
  struct Expected {
    E::Kind kind;
    std::string name, data;
    std::int64_t offset;
  };
  // Reads leave no entry: the log goes from the open straight to the seek.
  const std::vector<Expected> expected = {
      {E::open, "f", "rb+", 0},
      {E::seek, "f", "", 2},
      {E::write, "f", "ab", 2},
      {E::sync, "f", "", 0},
      {E::reserve, "f", "", 100},
      {E::close, "f", "", 0},
      {E::open_failed, "missing", "rb", 0},
      {E::remove, "f", "", 0},
  };
  const std::vector<E>& log = fake::seen.file_log;
  // Fatal, since the loop indexes both lists by the length of the log.
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].kind, expected[i].kind) << i;
    EXPECT_EQ(log[i].name, expected[i].name) << i;
    EXPECT_EQ(log[i].data, expected[i].data) << i;
    EXPECT_EQ(log[i].offset, expected[i].offset) << i;
  }
  EXPECT_EQ(fake::streams_open(), 0);
}

TEST_F(FakePlatform, InjectedFileFaults) {
  fake::put_file("f", "");
  // Five bytes fit in all: "abcd" goes in whole, "efgh" only up to its e, and "i" not at all.
  fake::fail_writes_beyond("f", 5);
  platform::Stream* s = platform::stream_open("f", platform::StreamMode::write);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(platform::stream_write(s, "abcd", 4), 4u);
  EXPECT_EQ(platform::stream_write(s, "efgh", 4), 1u);
  EXPECT_EQ(platform::stream_write(s, "i", 1), 0u);
  // The loss is reported once more at the close, while the five bytes that fitted stay in the
  // file.
  EXPECT_FALSE(platform::stream_close(s));
  EXPECT_EQ(fake::file_data("f"), "abcde");
  platform::Stream* again = platform::stream_open("f", platform::StreamMode::update);
  ASSERT_NE(again, nullptr);
  // This write starts at offset 0, well under the limit, and is refused all the same.
  EXPECT_EQ(platform::stream_write(again, "z", 1), 0u);  // the file stays broken

  fake::put_file("r", "0123456789");
  fake::fail_reads_beyond("r", 4);
  platform::Stream* in = platform::stream_open("r", platform::StreamMode::read);
  ASSERT_NE(in, nullptr);
  char got[8] = {};
  EXPECT_EQ(platform::stream_read(in, got, 3), 3u);
  // Three of the four readable bytes are gone and no failure shows yet; it is noted when the next
  // read asks for three and gets one.
  EXPECT_FALSE(platform::stream_read_failed(in));
  EXPECT_EQ(platform::stream_read(in, got, 3), 1u);
  EXPECT_TRUE(platform::stream_read_failed(in));

  // Counts opens by name and may be set before the file exists: the second open fails, the first
  // and third succeed.
  fake::fail_open("g", 2);
  fake::put_file("g", "x");
  platform::Stream* first = platform::stream_open("g", platform::StreamMode::read);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(platform::stream_open("g", platform::StreamMode::read), nullptr);
  EXPECT_NE(platform::stream_open("g", platform::StreamMode::read), nullptr);
  // Set after the open, and still applies to the stream already there.
  fake::fail_close("g");
  EXPECT_FALSE(platform::stream_close(first));

  fake::reserve_answer(platform::Reserve::no_room);
  EXPECT_EQ(platform::stream_reserve(first, 100), platform::Reserve::unsupported);  // closed
  // A written stream whose close reports a loss stays open, for the rub-out.
  EXPECT_EQ(platform::stream_reserve(s, 100), platform::Reserve::no_room);
  EXPECT_TRUE(platform::stream_overwrite_begin(s));

  fake::put_file("h", "");
  // Only the second flush is made to fail; the one before anything is written counts as the first.
  fake::fail_flush("h", 2);
  platform::Stream* h = platform::stream_open("h", platform::StreamMode::write);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(platform::stream_flush(h));
  EXPECT_EQ(platform::stream_write(h, "ab", 2), 2u);
  EXPECT_FALSE(platform::stream_flush(h));
  EXPECT_EQ(platform::stream_write(h, "c", 1), 0u);  // the stream has failed
  // The fault was for the second flush only, but the stream keeps its failure, so later writes,
  // flushes and the close fail too.
  EXPECT_FALSE(platform::stream_flush(h));
  EXPECT_FALSE(platform::stream_close(h));
  // The bytes written before the failed flush are in the file; the refused "c" is not.
  EXPECT_EQ(fake::file_data("h"), "ab");
  platform::Stream* h_again = platform::stream_open("h", platform::StreamMode::update);
  ASSERT_NE(h_again, nullptr);
  EXPECT_TRUE(platform::stream_flush(h_again));  // only the nth flush of the name failed
  EXPECT_TRUE(platform::stream_close(h_again));

  platform::Stream* r = platform::stream_open("g", platform::StreamMode::update);
  for (const auto answer :
       {platform::Reserve::no_room, platform::Reserve::unsupported, platform::Reserve::done}) {
    // Each new answer replaces the one before, including the no_room set earlier in this test.
    fake::reserve_answer(answer);
    EXPECT_EQ(platform::stream_reserve(r, 100), answer);
  }
  fake::set_memory_lock(false);
  std::uint8_t secret[4];
  EXPECT_FALSE(platform::memory_lock(secret, sizeof secret));
}

TEST_F(FakePlatform, ProcessExitReturnsToTheInnermostRun) {
  EXPECT_EQ(FAKE_RUN(platform::process_exit(3)), 3);
  EXPECT_EQ(fake::seen.last_exit_status, 3);
  // A body that simply returns gives -1, which keeps it apart from an exit with status 0.
  EXPECT_EQ(FAKE_RUN((void)0), -1);
  int inner = 0;
  // The inner run catches its own exit, so the outer body goes on to its second statement and ends
  // with 0. inner lives outside the body, where its value survives that exit.
  const int outer = FAKE_RUN({
    inner = FAKE_RUN(platform::process_exit(1));
    platform::process_exit(0);
  });
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 0);
  // The exit closes nothing: what the real layer would still flush is counted.
  ASSERT_NE(platform::stream_open("open", platform::StreamMode::write), nullptr);
  // The stream opened just above is still open after this exit, which makes the count 1.
  EXPECT_EQ(FAKE_RUN(platform::process_exit(1)), 1);
  EXPECT_EQ(fake::streams_open(), 1);
}

}  // namespace
