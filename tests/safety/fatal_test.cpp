// The fatal exit against the fake platform: what it prints, what it wipes, and
// what the file log shows of the rub-out.
#include "safety/fatal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "safety/typed_text.h"
#include "safety_state.h"

namespace {

const std::string out = "out.qln";

// Messages of errors made up for the tests: a line number of any value, and
// conversions of both kinds.
constexpr char reading_message[] = "Error reading %s\n";
constexpr char file_message[] = "File %s, %d%%\n";
constexpr char plain_message[] = "x\n";
constexpr std::uint32_t calendar = 0x65431234;  // seeds pass 2 with 0x1234

// One overwriting pass as the file log shows it.
struct Pass {
  std::string data;  // every byte written, in order
  std::int64_t first_offset = -1;
  bool synced = false;
};

struct RubOut {
  std::vector<Pass> passes;
  int failed_opens = 0;
  int other_opens = 0;  // the rub-out goes through the registered stream: none expected
  bool removed = false;
  bool removed_last = false;  // the removal is the last thing done to the file but its close
};

// Reads what was done to name from log entry first on.
RubOut rub_out_of(const std::string& name, std::size_t first) {
  RubOut r;
  const std::vector<fake::Event>& log = fake::seen.file_log;
  for (std::size_t i = first; i < log.size(); ++i) {
    const fake::Event& e = log[i];
    if (e.name != name) {
      continue;
    }
    if (e.kind != fake::Event::close) r.removed_last = false;
    switch (e.kind) {
      case fake::Event::overwrite: r.passes.emplace_back(); break;
      case fake::Event::open: ++r.other_opens; break;
      case fake::Event::open_failed: ++r.failed_opens; break;
      case fake::Event::write:
        if (!r.passes.empty()) {
          Pass& p = r.passes.back();
          if (p.data.empty()) {
            p.first_offset = e.offset;
          }
          p.data += e.data;
        }
        break;
      case fake::Event::sync:
        if (!r.passes.empty()) r.passes.back().synced = true;
        break;
      case fake::Event::remove:
        r.removed = true;
        r.removed_last = true;
        break;
      default: break;
    }
  }
  return r;
}

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_safety_state();  // the registry lives for the program
    fake::set_calendar(calendar);
    std::memset(typed_text_buffer.typed_text, 0xA5, typed_text_bytes);
    typed_text_buffer.typed_fill = 5;
    typed_text_buffer.typed_ended = true;
  }

  // An output opened for writing with data written (and left in its buffer).
  platform::Stream* open_output(const std::string& name, const std::string& data) {
    platform::Stream* s = platform::stream_open(name.c_str(), platform::StreamMode::write);
    EXPECT_NE(s, nullptr);
    if (s != nullptr && !data.empty()) {
      EXPECT_EQ(platform::stream_write(s, data.data(), data.size()), data.size());
    }
    return s;
  }

  void register_output(platform::Stream* s, const std::string& name) {
    fatal_register_stream(s);
    fatal_register_name(name.c_str());
  }

  int die() { return FAKE_RUN(fatal(ErrorPoint<reading_message>{808}, "keyboard")); }

  const std::string message = "quillane(808) error: Error reading keyboard\n";
  const std::string warning = "Warning: Unable to rub out incomplete output file " + out + "\n";
};

TEST_F(FatalTest, WithNothingRegisteredItReportsWipesTypedTextAndExits) {
  fake::put_file(out, "keep");
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.message_output, message);
  for (std::size_t i = 0; i < typed_text_bytes; ++i) {
    ASSERT_EQ(typed_text_buffer.typed_text[i], 0) << "byte " << i;
  }
  EXPECT_EQ(typed_text_buffer.typed_fill, 5);
  EXPECT_TRUE(typed_text_buffer.typed_ended);
  EXPECT_EQ(fake::seen.file_log.size(), mark);
  EXPECT_EQ(fake::file_data(out), "keep");
}

struct MessageCase {
  const char* name;
  const char* program;
  int line;
  const char* expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class FatalMessageTest : public FatalTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(FatalMessageTest, PrefixThenTheCallersMessageAndNothingMore) {
  const MessageCase& c = GetParam();
  set_program_name(c.program);
  EXPECT_EQ(FAKE_RUN(fatal(ErrorPoint<file_message>{c.line}, "a b", 7)), 1);
  EXPECT_EQ(fake::seen.message_output, c.expected);
}

const std::string long_program(300, 'q');
const std::string long_expected = long_program + "(12) error: File a b, 7%\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalMessageTest,
    ::testing::Values(
        MessageCase{"LineZero", "quillane", 0, "quillane(0) error: File a b, 7%\n"},
        MessageCase{"HighLine", "quillane", 32767, "quillane(32767) error: File a b, 7%\n"},
        MessageCase{"NoProgramName", "", 348, "(348) error: File a b, 7%\n"},
        MessageCase{"LongProgramName", long_program.c_str(), 12, long_expected.c_str()}),
    [](const ::testing::TestParamInfo<MessageCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(FatalTest, BuffersGivenToWipeAreClearedWhole) {
  static char key_text[258];
  static char confirm_text[258];
  std::memset(key_text, 'k', sizeof key_text);
  std::memset(confirm_text, 'c', sizeof confirm_text);
  wipe_on_fatal(key_text, sizeof key_text);
  wipe_on_fatal(confirm_text, sizeof confirm_text);
  wipe_on_fatal(key_text, sizeof key_text);  // again: the same slot
  EXPECT_EQ(FAKE_RUN(fatal(ErrorPoint<plain_message>{1})), 1);
  for (char c : key_text) ASSERT_EQ(c, '\0');
  for (char c : confirm_text) ASSERT_EQ(c, '\0');
}

TEST_F(FatalTest, TheProgramNameIsACopy) {
  char name[] = "quillane";
  set_program_name(name);
  name[0] = 'X';
  EXPECT_STREQ(program_name(), "quillane");
}

// Each registration fills its own entry and no other: a stream alone is only
// closed (no name, nothing to rub out), a buffer to wipe registers no output.
TEST_F(FatalTest, AStreamRegisteredAloneIsOnlyClosed) {
  fake::put_file(out, "keep");
  platform::Stream* s = platform::stream_open(out.c_str(), platform::StreamMode::update);
  ASSERT_NE(s, nullptr);
  fatal_register_stream(s);
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  const RubOut r = rub_out_of(out, mark);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_FALSE(r.removed);
  EXPECT_EQ(fake::streams_open(), 0);
  EXPECT_EQ(fake::file_data(out), "keep");
}

TEST_F(FatalTest, ABufferToWipeRegistersNoOutput) {
  static std::uint32_t schedule_like[1042];
  std::fill(std::begin(schedule_like), std::end(schedule_like), 0xDEADBEEFu);
  fake::put_file(out, "keep");
  wipe_on_fatal(schedule_like, sizeof schedule_like);
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  for (const std::uint32_t word : schedule_like) ASSERT_EQ(word, 0u);
  EXPECT_EQ(fake::seen.file_log.size(), mark);
  EXPECT_EQ(fake::file_data(out), "keep");
}

// Given again, a buffer keeps its slot and takes the new size: what is wiped is
// the size given last.
TEST_F(FatalTest, ABufferGivenAgainIsWipedToItsNewSize) {
  static char buffer[64];
  std::memset(buffer, 'b', sizeof buffer);
  wipe_on_fatal(buffer, 16);
  wipe_on_fatal(buffer, 48);
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(std::string(buffer, 48), std::string(48, '\0'));
  EXPECT_EQ(std::string(buffer + 48, 16), std::string(16, 'b'));
}

// Up to wipe_on_fatal_limit buffers are wiped; one more is a programming error.
TEST_F(FatalTest, UpToTheLimitOfBuffersAllAreWipedOneMoreAborts) {
  static char buffers[wipe_on_fatal_limit + 1][4];
  std::memset(buffers, 's', sizeof buffers);
  for (std::size_t i = 0; i < wipe_on_fatal_limit; ++i) wipe_on_fatal(buffers[i], 4);
  EXPECT_DEATH(wipe_on_fatal(buffers[wipe_on_fatal_limit], 4), "");
  wipe_on_fatal(buffers[wipe_on_fatal_limit - 1], 4);  // again: no new slot
  EXPECT_EQ(die(), 1);
  for (std::size_t i = 0; i < wipe_on_fatal_limit; ++i) {
    EXPECT_EQ(std::string(buffers[i], 4), std::string(4, '\0')) << "buffer " << i;
  }
  EXPECT_EQ(std::string(buffers[wipe_on_fatal_limit], 4), "ssss");
}

TEST_F(FatalTest, AnEmptyNameRubsOutNothingButTheStreamIsClosed) {
  platform::Stream* s = open_output(out, "hello");
  register_output(s, out);
  fatal_register_name("");  // replaces the name
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  const RubOut r = rub_out_of(out, mark);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_FALSE(r.removed);
  EXPECT_EQ(fake::file_data(out), "hello");  // flushed by the close
}

TEST_F(FatalTest, AForgottenOutputIsLeftAsItIs) {
  fake::put_file(out, "complete");
  platform::Stream* s = platform::stream_open(out.c_str(), platform::StreamMode::update);
  ASSERT_NE(s, nullptr);
  register_output(s, out);
  fatal_forget_output();
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.file_log.size(), mark);  // not even closed
  EXPECT_EQ(fake::file_data(out), "complete");
  EXPECT_EQ(fake::seen.message_output, message);
}

TEST_F(FatalTest, ANameWithoutAStreamIsDeletedUnwritten) {
  fake::put_file(out, "partial");
  fatal_register_name(out.c_str());
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  const RubOut r = rub_out_of(out, mark);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_EQ(r.failed_opens + r.other_opens, 0);
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(fake::file_exists(out));
  EXPECT_EQ(fake::seen.message_output, message);
}

TEST_F(FatalTest, AStreamAtPositionZeroGivesDeletionUnwritten) {
  register_output(open_output(out, ""), out);
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  const RubOut r = rub_out_of(out, mark);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(fake::file_exists(out));
}

// Bytes the output stream took before the error; each pass overwrites exactly
// these, in words low byte first, the last word cut to its low byte when odd.
class RubOutLengthTest : public FatalTest, public ::testing::WithParamInterface<std::size_t> {};

// The pass's words as bytes, low byte first, cut to length.
std::string bytes_of(const std::vector<int>& words, std::size_t length) {
  std::string bytes;
  for (const int word : words) {
    bytes.push_back(static_cast<char>(word & 0xFF));
    bytes.push_back(static_cast<char>(word >> 8));
  }
  bytes.resize(length);
  return bytes;
}

TEST_P(RubOutLengthTest, ThreeSyncedPassesOfExactlyTheBytesWrittenThenDeletion) {
  const std::size_t written = GetParam();
  register_output(open_output(out, std::string(written, 'p')), out);
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.message_output, message);

  const RubOut r = rub_out_of(out, mark);
  ASSERT_EQ(r.passes.size(), 3u);
  for (const Pass& p : r.passes) {
    EXPECT_EQ(p.data.size(), written);  // never a byte past what was written
    EXPECT_EQ(p.first_offset, 0);       // in place, from the start
    EXPECT_TRUE(p.synced);
  }
  EXPECT_EQ(r.other_opens + r.failed_opens, 0);  // never reopened by name
  EXPECT_EQ(r.passes[0].data, std::string(written, '\xFF'));

  // One value drawn per word, the cut last word included.
  const std::size_t words = (written + 1) / 2;
  EXPECT_EQ(fake::seen.random_seed_used, 0x1234);
  const std::vector<int> drawn = fake::seen.random_values_drawn;
  ASSERT_EQ(drawn.size(), words);
  for (const int value : drawn) EXPECT_LT(value, 32768);
  EXPECT_EQ(r.passes[1].data, bytes_of(drawn, written));

  EXPECT_EQ(r.passes[2].data, std::string(written, '\0'));
  EXPECT_TRUE(r.removed_last);
  EXPECT_FALSE(fake::file_exists(out));
  EXPECT_EQ(fake::streams_open(), 0);
  // The file never grew: it held what was written and was overwritten within it.
  for (const fake::Event& e : fake::seen.file_log) {
    if (e.kind == fake::Event::write && e.name == out) {
      EXPECT_LE(e.offset + static_cast<std::int64_t>(e.data.size()),
                static_cast<std::int64_t>(written));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RubOutLengthTest,
                         ::testing::Values(1, 2, 3, 5, 6, 1000, 1001, 1002));

// A file size limit of an odd count, which the run's writes met exactly: each
// pass stays within it, so nothing fails and nothing is reported.
TEST_F(FatalTest, AnOddLengthAtAFileSizeLimitIsRubbedOutWithoutAWarning) {
  for (const std::int64_t limit : {999, 1000, 1001}) {
    SCOPED_TRACE(limit);
    reset_safety_state();
    fake::reset();
    fake::set_calendar(calendar);
    fake::set_file_size_limit(limit);
    platform::Stream* s = open_output(out, "");
    const std::string data(static_cast<std::size_t>(limit) + 1, 'p');
    EXPECT_EQ(platform::stream_write(s, data.data(), data.size()), static_cast<std::size_t>(limit));
    register_output(s, out);
    const std::size_t mark = fake::seen.file_log.size();
    EXPECT_EQ(die(), 1);
    EXPECT_EQ(fake::seen.message_output, message);  // no warning
    const RubOut r = rub_out_of(out, mark);
    ASSERT_EQ(r.passes.size(), 3u);
    for (const Pass& p : r.passes) EXPECT_EQ(p.data.size(), static_cast<std::size_t>(limit));
    EXPECT_FALSE(fake::file_exists(out));
  }
}

TEST_F(FatalTest, APassThatCannotBeginWarnsOnceSkipsTheRestAndStillDeletes) {
  register_output(open_output(out, "hello"), out);
  fake::fail_overwrite(out, 2);  // pass 2
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.message_output, message + warning);
  const RubOut r = rub_out_of(out, mark);
  ASSERT_EQ(r.passes.size(), 1u);
  EXPECT_EQ(r.passes[0].data, std::string(5, '\xFF'));
  EXPECT_TRUE(r.removed_last);
  EXPECT_FALSE(fake::file_exists(out));
}

TEST_F(FatalTest, NamesInTheMessagesAreShownNotObeyed) {
  const std::string name = "out\x1b[2J\r";
  set_program_name("q\x1b]0;x\x07");
  register_output(open_output(name, "hello"), name);
  fake::fail_overwrite(name, 1);
  EXPECT_EQ(FAKE_RUN(fatal(error_plaintext_write, name.c_str())), 1);
  EXPECT_EQ(fake::seen.message_output,
            "q\\e]0;x\\x07(540) error: Error writing to out\\e[2J\\r\n"
            "Warning: Unable to rub out incomplete output file out\\e[2J\\r\n");
  EXPECT_FALSE(fake::file_exists(name));
}

TEST_F(FatalTest, AFullDiskEndsPassOneButPassesTwoAndThreeStillRunAndItSaysSo) {
  platform::Stream* s = open_output(out, "hello");
  ASSERT_TRUE(platform::stream_flush(s));
  fake::fail_writes_beyond(out, 3);
  register_output(s, out);
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  // Part of the file could not be overwritten: once, after the error.
  EXPECT_EQ(fake::seen.message_output, message + warning);
  const RubOut r = rub_out_of(out, mark);
  ASSERT_EQ(r.passes.size(), 3u);
  EXPECT_LE(r.passes[0].data.size(), 3u);
  EXPECT_TRUE(r.removed_last);
  EXPECT_FALSE(fake::file_exists(out));
}

// A standard output shared with another writer, whose stream lost sight of part
// of what it wrote: what it can find is overwritten all the same, three times,
// and the one warning says that the rest could not be.
TEST_F(FatalTest, BytesOutOfSightAreWarnedOfAndTheRestIsStillOverwritten) {
  platform::Stream* s = open_output(out, "plaintext!");
  fake::lose_sight_of(out, 4);
  register_output(s, out);
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.message_output, message + warning);
  const RubOut r = rub_out_of(out, mark);
  ASSERT_EQ(r.passes.size(), 3u);
  for (const Pass& p : r.passes) EXPECT_EQ(p.data.size(), 6u);
  EXPECT_TRUE(r.removed_last);
}

TEST_F(FatalTest, TheRubOutFollowsTheFileNotItsName) {
  // The output renamed away during the run and its name given to another file:
  // the file that was written is overwritten, the other one is not touched, and
  // neither name is removed (the old one no longer leads to what was written).
  register_output(open_output(out, "plaintext!"), out);
  fake::rename_file(out, "moved");
  fake::put_file(out, "another file");
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.message_output, message);
  EXPECT_EQ(fake::file_data(out), "another file");
  EXPECT_EQ(fake::file_data("moved"), std::string(10, '\0'));
}

TEST_F(FatalTest, AnotherLinkToTheWrittenFileKeepsOnlyTheOverwrittenBytes) {
  register_output(open_output(out, "plaintext!"), out);
  fake::link_file(out, "alias");
  EXPECT_EQ(die(), 1);
  EXPECT_FALSE(fake::file_exists(out));
  EXPECT_EQ(fake::file_data("alias"), std::string(10, '\0'));
}

TEST_F(FatalTest, FailingClosesAreIgnored) {
  register_output(open_output(out, "hello"), out);
  fake::fail_close(out);
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.message_output, message);
  EXPECT_EQ(rub_out_of(out, mark).passes.size(), 3u);
  EXPECT_FALSE(fake::file_exists(out));
}

TEST_F(FatalTest, ALongNameIsCopiedWhole) {
  std::string name(1000, 'n');
  name += ".qln";
  fake::put_file(name, "partial");
  std::vector<char> caller(name.begin(), name.end());
  caller.push_back('\0');
  fatal_register_name(caller.data());
  caller[0] = 'X';  // the registry holds its own copy
  EXPECT_EQ(die(), 1);
  EXPECT_FALSE(fake::file_exists(name));
}

class NonRegularTest : public FatalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NonRegularTest, IsOnlyClosedNeverOverwrittenOrRemoved) {
  const std::string device = "/dev/null";
  fake::put_file(device, "", fake::Perm::read_write, false);
  if (GetParam()) {
    register_output(open_output(device, "hello"), device);
  } else {
    fatal_register_name(device.c_str());
  }
  const std::size_t mark = fake::seen.file_log.size();
  EXPECT_EQ(die(), 1);
  EXPECT_EQ(fake::seen.message_output, message);
  const RubOut r = rub_out_of(device, mark);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_EQ(r.failed_opens + r.other_opens, 0);
  EXPECT_FALSE(r.removed);
  EXPECT_TRUE(fake::file_exists(device));
  EXPECT_EQ(fake::streams_open(), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutStream, NonRegularTest, ::testing::Bool());

TEST_F(FatalTest, InterruptsEndTheRunUnlessHeld) {
  EXPECT_EQ(FAKE_RUN(check_interrupt()), -1);  // nothing noted yet

  hold_interrupts(true);
  fake::raise_interrupt(2);
  EXPECT_EQ(FAKE_RUN(check_interrupt()), -1);
  EXPECT_EQ(FAKE_RUN(hold_interrupts(false)), -1);  // releasing does not fire
  EXPECT_EQ(fake::seen.message_output, "");

  EXPECT_EQ(FAKE_RUN(check_interrupt()), 1);
  EXPECT_EQ(fake::seen.message_output, "quillane(600) error: Interrupted, quitting\n");
}

TEST_F(FatalTest, AnInterruptRubsOutTheOutputLikeAnyError) {
  register_output(open_output(out, "hello"), out);
  fake::raise_interrupt(15);
  EXPECT_EQ(FAKE_RUN(check_interrupt()), 1);
  EXPECT_EQ(rub_out_of(out, 0).passes.size(), 3u);
  EXPECT_FALSE(fake::file_exists(out));
}

}  // namespace
