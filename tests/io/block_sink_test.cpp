// The block sink and the screen pager against the fake platform: what reaches the
// message stream, where the prompt comes, and which keys it takes.
#include "io/block_sink.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "driver/pause.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"

namespace {

const std::string prompt = "-- More --\r";
const std::string blank = "          \r";
const std::string more = prompt + blank;

int write_text(const std::string& text) {
  return write_block(true, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                     static_cast<int>(text.size()));
}

std::string screen_output() {
  platform::msg_flush();
  return fake::message_output();
}

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// What the screen shows for text: a CR before every LF.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class Pager : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // Keys for the prompts; each prompt takes one.
    fake::set_input("kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk");
  }
  void TearDown() override { EXPECT_EQ(fake::keys_sessions_open(), 0); }
  static std::size_t keys_taken() {
    std::size_t left = 0;
    while (platform::console_read_byte() >= 0) ++left;
    return 32 - left;
  }
};

struct PagerCase {
  const char* name;
  int page_length;
  std::vector<std::string> pieces;
  std::string screen;
  std::size_t prompts;
};

void PrintTo(const PagerCase& c, std::ostream* os) { *os << c.name; }

class PagerCases : public Pager, public ::testing::WithParamInterface<PagerCase> {};

TEST_P(PagerCases, ShowsTextAndPrompts) {
  const PagerCase& c = GetParam();
  pager_set_up(c.page_length);
  for (const std::string& piece : c.pieces) {
    EXPECT_EQ(write_text(piece), static_cast<int>(piece.size()));
  }
  EXPECT_EQ(screen_output(), c.screen);
  EXPECT_EQ(keys_taken(), c.prompts);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PagerCases,
    ::testing::Values(
        PagerCase{"ThirtyLinesAt25PromptOnceAfterThe24th",
                  25,
                  {lines(1, 30)},
                  shown(lines(1, 24)) + more + shown(lines(25, 30)),
                  1},
        PagerCase{"CountRestartsAfterEachPrompt",
                  4,
                  {lines(1, 7)},
                  shown(lines(1, 3)) + more + shown(lines(4, 6)) + more + shown(lines(7, 7)),
                  2},
        PagerCase{"LengthTwoPromptsAfterEveryLine",
                  2,
                  {"a\nb\n", "c"},
                  "a\r\n" + more + "b\r\n" + more + "c",
                  2},
        PagerCase{"LineFeedMidPiecePromptsAtOnce", 2, {"ab\ncd"}, "ab\r\n" + more + "cd", 1},
        PagerCase{"CarriageReturnLineFeedGetsAnotherCarriageReturn", 25, {"a\r\nb"}, "a\r\r\nb", 0},
        PagerCase{"OtherBytesUnchanged",
                  25,
                  {std::string("\x80\xff\x01\x7f\r\x1b", 6)},
                  std::string("\x80\xff\x01\x7f\r\x1b", 6),
                  0},
        PagerCase{"EmptyPieceWritesNothing", 2, {""}, "", 0},
        PagerCase{"PageLengthOneNeverPrompts", 1, {lines(1, 40)}, shown(lines(1, 40)), 0},
        PagerCase{"PageLengthZeroNeverPrompts", 0, {lines(1, 40)}, shown(lines(1, 40)), 0},
        PagerCase{"NegativePageLengthNeverPrompts", -3, {lines(1, 40)}, shown(lines(1, 40)), 0}),
    [](const ::testing::TestParamInfo<PagerCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(Pager, OnATerminalControlCharactersAreShownInCaretForm) {
  std::string all, expected;
  for (int c = 0; c <= 0xFF; ++c) {
    if (c == '\n') continue;
    all += static_cast<char>(c);
    if ((c < 0x20 && c != '\r' && c != '\t') || c == 0x7F) {
      expected += '^';
      expected += static_cast<char>(c ^ 0x40);  // ^@ .. ^_, and ^? for DEL
    } else if (c >= 0x80) {
      // In this order no two of them make a UTF-8 character: each stands alone.
      char form[5];
      std::snprintf(form, sizeof form, "\\x%02x", c);
      expected += form;
    } else {
      expected += static_cast<char>(c);
    }
  }
  fake::set_message_terminal(true);
  pager_set_up(25);
  EXPECT_EQ(write_text(all), static_cast<int>(all.size()));
  EXPECT_EQ(screen_output(), expected);
  fake::clear_output();
  write_text(std::string("\x1b\x0e\x7f\x00\t\r", 6));
  EXPECT_EQ(screen_output(), "^[^N^?^@\t\r");
}

TEST_F(Pager, OnATerminalLinesAreCountedAsBefore) {
  std::string text, screen;
  for (int i = 1; i <= 30; ++i) {
    text += "\x1b[8m\x0e" + std::to_string(i) + "\n";
    screen += "^[[8m^N" + std::to_string(i) + "\r\n";
    if (i == 24) screen += more;
  }
  fake::set_message_terminal(true);
  pager_set_up(25);
  EXPECT_EQ(write_text(text), static_cast<int>(text.size()));
  EXPECT_EQ(screen_output(), screen);
  EXPECT_EQ(keys_taken(), 1u);
}

TEST_F(Pager, TheSetUpCallAsksWhetherTheScreenIsATerminal) {
  const std::string text("\x1b]0;x\x07", 6);
  pager_set_up(25);
  fake::set_message_terminal(true);  // too late: the set-up found a pipe
  write_text(text);
  EXPECT_EQ(screen_output(), text);
  fake::clear_output();
  pager_set_up(25);
  write_text(text);
  EXPECT_EQ(screen_output(), "^[]0;x^G");
}

TEST_F(Pager, SetUpRestartsTheCount) {
  pager_set_up(3);
  write_text("a\n");
  pager_set_up(3);
  write_text("b\n");
  EXPECT_EQ(screen_output(), "a\r\nb\r\n");
  write_text("c\n");
  EXPECT_EQ(screen_output(), "a\r\nb\r\nc\r\n" + more);
}

TEST_F(Pager, KeysTypedWhileTextScrollsDoNotPassThePrompt) {
  fake::set_terminal(true);
  fake::set_input("z");
  fake::type_ahead("typed early\x1b[A");
  pager_set_up(2);
  EXPECT_EQ(write_text("a\nb"), 3);
  EXPECT_EQ(screen_output(), "a\r\n" + more + "b");
  // The type-ahead went; the key that ended the prompt was the one after it.
  EXPECT_EQ(platform::console_read_byte(), -1);
}

TEST_F(Pager, FailedMessageStreamReturnsZero) {
  pager_set_up(25);
  fake::fail_message_stream();
  EXPECT_EQ(write_text("abc\ndef"), 0);
  EXPECT_EQ(write_text("abc"), 0);
}

// On a terminal the text goes out in pieces around each control character: a
// failure of any of them is the failure of the block.
TEST_F(Pager, FailedMessageStreamReturnsZeroOnATerminal) {
  for (const char* text : {"abc\ndef", "abc", "\x1b", "ab\x0e",
                           "\x0e"
                           "cd",
                           "ab\x7f"
                           "cd\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    fake::reset();
    fake::set_message_terminal(true);
    pager_set_up(25);
    fake::fail_message_stream();
    EXPECT_EQ(write_text(text), 0);
  }
}

TEST_F(Pager, FileModeWritesTheBytesInOneWrite) {
  platform::Stream* out = platform::stream_open("out", platform::StreamMode::write);
  ASSERT_NE(out, nullptr);
  const std::string data("a\nb\x00\xff", 5);
  EXPECT_EQ(write_block(false, out, reinterpret_cast<const std::uint8_t*>(data.data()), 5), 5);
  EXPECT_EQ(write_block(false, out, reinterpret_cast<const std::uint8_t*>(data.data()), 0), 0);
  ASSERT_TRUE(platform::stream_close(out));
  EXPECT_EQ(fake::file_data("out"), data);
  EXPECT_EQ(screen_output(), "");
}

TEST_F(Pager, FileModeReturnsTheShortCountOfAFailedWrite) {
  fake::fail_writes_beyond("out", 3);
  platform::Stream* out = platform::stream_open("out", platform::StreamMode::write);
  ASSERT_NE(out, nullptr);
  const std::string data = "12345678";
  EXPECT_EQ(write_block(false, out, reinterpret_cast<const std::uint8_t*>(data.data()), 8), 3);
}

// ---- the keystroke pause

TEST_F(Pager, PauseDiscardsTypedAheadKeysThenWaitsForOne) {
  fake::set_terminal(true);
  fake::set_input("q");
  fake::type_ahead("xy\x1bOP");
  EXPECT_EQ(pause_for_key("Insert data disk and press any key to continue...\n"), 'q');
  EXPECT_EQ(screen_output(), "Insert data disk and press any key to continue...\n");
}

TEST_F(Pager, PauseReturnsMinusOneAtEndOfInput) {
  fake::set_input("");
  EXPECT_EQ(pause_for_key("-- More --\r"), -1);
}

TEST_F(Pager, PauseReadsACursorKeyAsOneKey) {
  fake::set_input("\x1b[Bz");
  EXPECT_EQ(pause_for_key("-- More --\r"), 0);
  EXPECT_EQ(platform::console_read_byte(), 'z');
}

TEST_F(Pager, InterruptDuringThePauseEndsTheRun) {
  fake::interrupt_after_reads(0, SIGINT);
  EXPECT_EQ(FAKE_RUN(pause_for_key("-- More --\r")), 1);
  EXPECT_NE(screen_output().find("(600) error: "), std::string::npos);
}

}  // namespace
