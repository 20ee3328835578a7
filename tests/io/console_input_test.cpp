// Console reads against the fake platform: what is stored, what the console shows
// and what reaches the message stream, keystroke by keystroke.
#include "io/console_input.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>

#include "io/keystroke.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"

using namespace std::string_literals;

namespace {

// Backspace, space, backspace: the cursor steps onto the last mask, blanks it and steps back
// again.
const std::string erase = "\b \b";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each test starts from a reset fake. The tear-down also fails a test that leaves a keys session
// open, so this covers the interrupted and end-of-input reads as well as the normal ones.
class ConsoleInput : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { EXPECT_EQ(fake::seen.keys_sessions_open, 0); }
};

// One scripted masked read. When result is negative, stored is not compared; console and messages
// still are.
struct MaskedCase {
  const char* name;
  std::string keys;
  int limit;
  int echo;
  int result;
  std::string stored;
  std::string console;
  std::string messages;
};

// GoogleTest picks this overload up for its reports and shows the case name instead of a raw byte
// dump of the struct.
void PrintTo(const MaskedCase& c, std::ostream* os) { *os << c.name; }

class MaskedRead : public ConsoleInput, public ::testing::WithParamInterface<MaskedCase> {};

TEST_P(MaskedRead, StoresEchoesAndEdits) {
  const MaskedCase& c = GetParam();
  fake::set_input(c.keys);
  char buffer[300];
  // The fill is not zero, so the terminator check below passes only if the read itself wrote the
  // zero.
  std::memset(buffer, 'Z', sizeof buffer);
  const int n = read_masked_line(buffer, c.limit, c.echo);
  // Messages are compared after a flush, so that a bell still held back is counted.
  platform::msg_flush();
  EXPECT_EQ(n, c.result);
  if (n >= 0) {
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), c.stored);
    EXPECT_EQ(buffer[n], '\0');
  }
  EXPECT_EQ(fake::seen.console_output, c.console);
  EXPECT_EQ(fake::seen.message_output, c.messages);
}

// Printed once when a masked line ends, by Enter or by reaching the limit, but not when the input
// runs out.
const std::string lf = "\n";

// In BackspaceAndDeleteErase, "abc" shows three masks, the two delete keys print two erases and
// "d" adds one mask, leaving "ad" stored. Some key strings are split after a hex escape because a
// following letter such as d, f or b would be read as another hex digit. The s suffix on the
// lead-zero case keeps its embedded zero bytes, which would otherwise end the string at once.
INSTANTIATE_TEST_SUITE_P(
    Keys, MaskedRead,
    ::testing::Values(
        MaskedCase{"EmptyLine", "\r", 256, '#', 0, "", lf, ""},
        MaskedCase{"LineFeedEndsToo", "ab\ncd\r", 256, '#', 2, "ab", "##" + lf, ""},
        MaskedCase{"SpaceShownAsSpace", "a b\r", 256, '#', 3, "a b", "# #" + lf, ""},
        MaskedCase{"PrintableRange", "!~\r", 256, '*', 2, "!~", "**" + lf, ""},
        MaskedCase{"BackspaceFirstRingsBell", "\b\r", 256, '#', 0, "", lf, "\a"},
        MaskedCase{"EscapeFirstDoesNothing", "\x1b\r", 256, '#', 0, "", lf, ""},
        MaskedCase{"BackspaceAndDeleteErase",
                   "abc\b\x7f"
                   "d\r",
                   256, '#', 2, "ad", "###" + erase + erase + "#" + lf, ""},
        MaskedCase{"EscapeAfterFiveThenTyping",
                   "abcde\x1b"
                   "fg\r",
                   256, '#', 2, "fg", "#####" + repeat(erase, 5) + "##" + lf, ""},
        MaskedCase{"EchoZeroShowsOnlyTheLineFeed", "ab c\b\x7f\x1bxy\r", 256, 0, 2, "xy", lf, ""},
        MaskedCase{"TabAndControlsIgnored",
                   "a\t\x01\x1f\x0b\x0c\x80\xff"
                   "b\r",
                   256, '#', 2, "ab", "##" + lf, ""},
        MaskedCase{"LeadZeroIgnoredSecondCodeStored", "\0A\0\x85\r"s, 256, '#', 1, "A", "#" + lf,
                   ""},
        MaskedCase{"CursorSequenceIgnoredWhole", "a\x1b[Ab\x1b[1;5C\r", 256, '#', 2, "ab",
                   "##" + lf, ""},
        MaskedCase{"FunctionKeySequenceIgnoredWhole", "a\x1bOPb\r", 256, '#', 2, "ab", "##" + lf,
                   ""},
        MaskedCase{"LoneEscapeThenKeyErasesThenStores", "ab\x1bxy\r", 256, '#', 2, "xy",
                   "##" + erase + erase + "##" + lf, ""},
        // A cut-short sequence does not swallow the Enter after it.
        MaskedCase{"CutShortSequenceKeepsEnter", "a\x1b[1\r", 256, '#', 1, "a", "#" + lf, ""},
        MaskedCase{"LimitEndsTheLineWithoutEnter", "abcd\r", 3, '#', 3, "abc", "###" + lf, ""},
        MaskedCase{"EndOfInput", "ab", 256, '#', -1, "", "##", ""}),
    [](const ::testing::TestParamInfo<MaskedCase>& case_info) {
      // The name becomes part of the test's name, so it must be unique in the table and hold no
      // spaces or punctuation.
      return std::string(case_info.param.name);
    });

TEST_F(ConsoleInput, MaskedLimitReturnsAtTheLimitAndEnterReadsAsTheNextLine) {
  const std::string typed(256, 'k');
  fake::set_input(typed + "\r");
  char buffer[257];
  ASSERT_EQ(read_masked_line(buffer, 256, '#'), 256);
  EXPECT_EQ(std::string(buffer), typed);
  EXPECT_EQ(fake::seen.console_output, std::string(256, '#') + "\n");
  // The first call stopped at its 256th key without consuming the Enter, so this call meets it
  // first and returns an empty line.
  EXPECT_EQ(read_masked_line(buffer, 256, '#'), 0);
}

TEST_F(ConsoleInput, MaskedEndOfInputWipesWhatWasTyped) {
  fake::set_input("secret");
  char buffer[257];
  std::memset(buffer, 'Z', sizeof buffer);
  ASSERT_EQ(read_masked_line(buffer, 256, '#'), -1);
  // Six is the length of "secret"; the buffer held 'Z' before, so the zeros were written by the
  // read.
  EXPECT_EQ(std::string(buffer, 6), std::string(6, '\0'));
}

TEST_F(ConsoleInput, MaskedReadInterruptedEndsTheRunWithTypedTextWiped) {
  static char buffer[257];
  std::memset(buffer, 'Z', sizeof buffer);
  fake::set_input("secret-and-more\r");
  // The signal comes after six keys, so "secret" has been typed and the first six bytes are the
  // ones to check.
  fake::interrupt_after_reads(6, SIGINT);
  EXPECT_EQ(FAKE_RUN(read_masked_line(buffer, 256, '#')), 1);
  EXPECT_EQ(std::string(buffer, 6), std::string(6, '\0'));
  EXPECT_NE(fake::seen.message_output.find("(600) error: "), std::string::npos);
}

TEST_F(ConsoleInput, EraseLastCharTable) {
  char buffer[4] = {'a', 'b', 'c', '\0'};
  // The count goes in and the shortened count comes back; the removed character's byte is zeroed.
  EXPECT_EQ(erase_last_char('#', buffer, 3), 2);
  EXPECT_EQ(buffer[2], '\0');
  // With echo 0 the character is still removed, but nothing is printed.
  EXPECT_EQ(erase_last_char(0, buffer, 2), 1);
  EXPECT_EQ(buffer[1], '\0');
  // With nothing to erase the count stays 0 and the bell rings.
  EXPECT_EQ(erase_last_char('#', buffer, 0), 0);
  platform::msg_flush();
  // Two characters were removed but just one erase is shown, the one with a mask.
  EXPECT_EQ(fake::seen.console_output, erase);
  EXPECT_EQ(fake::seen.message_output, "\a");
}

// ---- clear echo

struct ClearCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;  // what successive calls return, in order
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class ClearRead : public ConsoleInput, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearRead, ReturnsLinesInPieces) {
  const ClearCase& c = GetParam();
  fake::set_input(c.input);
  for (const std::string& expected : c.lines) {
    // For size 256 a piece can hold 257 characters and a terminator, 258 bytes in all. The last
    // byte, index 258, is a guard.
    char buffer[256 + 2 + 1];
    std::memset(buffer, 'Z', sizeof buffer);
    const int n = read_console_line(buffer, 256);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    // Building the string from the pointer stops at the first zero, so this checks the terminator
    // too.
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(buffer[258], 'Z') << "wrote beyond size + 2";
  }
  // Unlike the masked read, this one prints nothing itself, not even a line feed.
  EXPECT_EQ(fake::seen.console_output, "");
}

const std::string k256(256, 'k');
const std::string k257(257, 'k');

// A line feed is consumed only if it fits in the piece. After 256 characters it does, so the next
// call returns "next"; after 257 it stays behind and reads as an empty line. A line of 300 comes
// back as 257 and then 43. An empty line and the end of input both return 0, so the result alone
// does not tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClearRead,
    ::testing::Values(ClearCase{"Exactly256", k256 + "\nnext\n", {k256, "next"}},
                      ClearCase{"Exactly257ThenEmpty", k257 + "\n", {k257, "", ""}},
                      ClearCase{"Line300In257And43",
                                std::string(300, 'k') + "\n",
                                {k257, std::string(43, 'k'), ""}},
                      ClearCase{"CarriageReturnBeforeLineFeedStays", "abc\r\n", {"abc\r", ""}},
                      ClearCase{"LoneCarriageReturnGoes", "abc\r", {"abc", ""}},
                      ClearCase{"LastLineWithoutLineFeed", "one\nlast", {"one", "last", ""}},
                      ClearCase{"EndOfInput", "", {"", ""}},
                      ClearCase{"EmptyLine", "\n\n", {"", ""}}),
    [](const ::testing::TestParamInfo<ClearCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(ConsoleInput, ClearReadInterruptedEndsTheRun) {
  fake::set_input("abc\n");
  // Zero reads means the signal is there before the first byte is taken.
  fake::interrupt_after_reads(0, SIGTERM);
  char buffer[258];
  EXPECT_EQ(FAKE_RUN(read_console_line(buffer, 256)), 1);
  EXPECT_NE(fake::seen.message_output.find("(600) error: "), std::string::npos);
}

// ---- keystrokes

TEST_F(ConsoleInput, KeystrokeSequencesReadAsOneZero) {
  fake::set_input(
      "\x1b[A\x1b[15~\x1bOP\x1b"
      "x\x1b"s);
  // Three forms of key sequence, with a letter, a number and tilde, or O and a letter, are each
  // swallowed whole and give a single 0.
  EXPECT_EQ(read_keystroke(), 0);
  EXPECT_EQ(read_keystroke(), 0);
  EXPECT_EQ(read_keystroke(), 0);
  // An escape followed by x starts no sequence, so it is returned as 27 and the x is kept for the
  // next call.
  EXPECT_EQ(read_keystroke(), 27);
  EXPECT_EQ(read_keystroke(), 'x');
  EXPECT_EQ(read_keystroke(), 27);  // an escape at the very end is lone
  EXPECT_EQ(read_keystroke(), -1);
}

}  // namespace
