// The block sink and the screen pager against the fake platform: what reaches the
// message stream, where the prompt comes, and which keys it takes.
#include "io/block_sink.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "io/pause.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"

namespace {

// The prompt ends in a CR and no LF, so the cursor returns to the first column and the ten spaces
// of `blank` overwrite its ten characters. The second CR leaves the next text starting at the left
// edge.
const std::string prompt = "-- More --\r";
const std::string blank = "          \r";
const std::string more = prompt + blank;

// Passes the length explicitly, so a NUL inside the string is written like any other byte. The
// result is compared with text.size(): it counts the bytes taken, not the CRs or visible forms
// added on the way to the screen.
int write_text(const std::string& text) {
  return write_block(reinterpret_cast<const std::uint8_t*>(text.data()),
                     static_cast<int>(text.size()));
}

// Flushes first, so that bytes still buffered are in the record. The record accumulates over calls
// until fake::clear_output() or fake::reset(), which is why later checks in a test expect the
// earlier text too.
std::string screen_output() {
  platform::msg_flush();
  return fake::seen.message_output;
}

// Both ends are included: lines(25, 30) gives six lines. With from greater than to the result is
// empty.
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// What the screen shows for text: a CR before every LF.
std::string shown(const std::string& text) {
  // A CR goes in even where the text already has one: "a\r\nb" becomes "a\r\r\nb", the same as the
  // pager is expected to do.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Gives each test a reset fake platform and a stock of 32 keys to answer prompts. The number of
// prompts is then found from how many keys are gone, so a test that calls keys_taken() must leave
// the input of SetUp in place.
class Pager : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // Keys for the prompts; each prompt takes one.
    fake::set_input("kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk");
  }
  // Runs after every test, including the one where an interrupt ends the pause, so a key session
  // left open on any of those paths fails the test.
  void TearDown() override { EXPECT_EQ(fake::seen.keys_sessions_open, 0); }
  static std::size_t keys_taken() {
    // Reads the remaining keys to the end of input and subtracts them from the 32 set in SetUp.
    // This empties the input, so a test can ask only once: a second call would return 32.
    std::size_t left = 0;
    while (platform::console_read_byte() >= 0) ++left;
    return 32 - left;
  }
};

// One run of the pager: `pieces` are written one after another under a single set-up, and `screen`
// is everything expected on the message stream, prompts and their erasure included.
struct PagerCase {
  const char* name;
  // The page includes the row of the prompt, so the prompt comes after page_length - 1 line feeds:
  // after the 24th at 25. Below 2 there is no room for text and prompt together, and none is
  // expected.
  int page_length;
  std::vector<std::string> pieces;
  std::string screen;
  std::size_t prompts;
};

// GoogleTest finds this overload by the type of its argument and uses it in failure messages, so a
// failing case is reported by name and not as a dump of its bytes.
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
      // The name becomes part of the test's name, so it must be unique in the table and hold only
      // letters, digits and underscores.
      return std::string(case_info.param.name);
    });

// Sends every byte value except LF in one block, then a short string with its expected form
// spelled out, so the rule is not checked only against the same arithmetic. The last byte, 0xFF,
// cannot begin a UTF-8 character, so nothing is held back and no pager_finish() is needed.
TEST_F(Pager, OnATerminalControlCharactersAreShownInCaretForm) {
  std::string all, expected;
  for (int c = 0; c <= 0xFF; ++c) {
    if (c == '\n') continue;
    all += static_cast<char>(c);
    // CR and tab stay as they are because they only move the cursor along the row. Flipping bit
    // 0x40 gives the caret letter: 0x1B becomes 0x5B, '[', and 0x7F becomes 0x3F, '?'.
    if ((c < 0x20 && c != '\r' && c != '\t') || c == 0x7F) {
      expected += '^';
      expected += static_cast<char>(c ^ 0x40);  // ^@ .. ^_, and ^? for DEL
    } else if (c >= 0x80) {
      // In this order no two of them make a UTF-8 character: each stands alone.
      char form[5];
      // A byte gives four characters, such as \x9b, which with the closing NUL fill `form`
      // exactly.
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
  // The length is given because the fourth byte is NUL: a plain C string would end there and lose
  // the tab and the CR.
  write_text(std::string("\x1b\x0e\x7f\x00\t\r", 6));
  EXPECT_EQ(screen_output(), "^[^N^?^@\t\r");
}

// The added caret characters must not disturb the count: the prompt still comes after the 24th
// line feed.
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

// The answer is taken at set-up and kept until the next set-up. The same six bytes therefore pass
// raw the first time and in caret form the second, though the terminal flag is already on before
// the first write.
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

// At length 3 the prompt is due after two line feeds. "a" and "b" make two in all, but the second
// set-up lies between them, so "b" is the first of a new page and "c" brings the prompt.
TEST_F(Pager, SetUpRestartsTheCount) {
  pager_set_up(3);
  write_text("a\n");
  pager_set_up(3);
  write_text("b\n");
  EXPECT_EQ(screen_output(), "a\r\nb\r\n");
  write_text("c\n");
  EXPECT_EQ(screen_output(), "a\r\nb\r\nc\r\n" + more);
}

// If the early keys were left in the queue, the 't' would answer the prompt and 'z' would still be
// there to read. The cursor key at the end of the type-ahead is three bytes, and all of them have
// to go.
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

// On the screen a failure is reported as 0 and not as a short count, both for a block with a line
// feed inside and for one without.
TEST_F(Pager, FailedMessageStreamReturnsZero) {
  pager_set_up(25);
  fake::fail_message_stream();
  EXPECT_EQ(write_text("abc\ndef"), 0);
  EXPECT_EQ(write_text("abc"), 0);
}

// On a terminal the text goes out in pieces around each control character: a
// failure of any of them is the failure of the block.
TEST_F(Pager, FailedMessageStreamReturnsZeroOnATerminal) {
  // The control character stands alone, last, first and in the middle, so the failure meets a
  // different piece each time. Some literals are split because "\x0ecd" would be read as one long
  // hex escape.
  for (const char* text : {"abc\ndef", "abc", "\x1b", "ab\x0e",
                           "\x0e"
                           "cd",
                           "ab\x7f"
                           "cd\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // The reset comes first, so the set-up runs on a working stream and the failure starts just
    // before the write under test.
    fake::reset();
    fake::set_message_terminal(true);
    pager_set_up(25);
    fake::fail_message_stream();
    EXPECT_EQ(write_text(text), 0);
  }
}

// File mode leaves the data untouched: no CR before the line feed, no caret or hex forms, no
// prompt, and nothing on the message stream. An empty block returns 0, which here is its full
// count and not a failure.
TEST_F(Pager, FileModeWritesTheBytesInOneWrite) {
  platform::Stream* out = platform::stream_open("out", platform::StreamMode::write);
  ASSERT_NE(out, nullptr);
  block_sink_set_up_file(out);
  const std::string data("a\nb\x00\xff", 5);
  EXPECT_EQ(write_block(reinterpret_cast<const std::uint8_t*>(data.data()), 5), 5);
  EXPECT_EQ(write_block(reinterpret_cast<const std::uint8_t*>(data.data()), 0), 0);
  ASSERT_TRUE(platform::stream_close(out));
  EXPECT_EQ(fake::file_data("out"), data);
  EXPECT_EQ(screen_output(), "");
}

// Unlike the screen, a file gives the number of bytes that got through: 3 of 8 here. A caller
// detects the failure by comparing the result with the length it passed.
TEST_F(Pager, FileModeReturnsTheShortCountOfAFailedWrite) {
  fake::fail_writes_beyond("out", 3);
  platform::Stream* out = platform::stream_open("out", platform::StreamMode::write);
  ASSERT_NE(out, nullptr);
  block_sink_set_up_file(out);
  const std::string data = "12345678";
  EXPECT_EQ(write_block(reinterpret_cast<const std::uint8_t*>(data.data()), 8), 3);
}

// Each set-up call fixes where the writes after it go, whatever came before.
TEST_F(Pager, TheWritesGoWhereTheLastSetUpSaid) {
  platform::Stream* out = platform::stream_open("out", platform::StreamMode::write);
  ASSERT_NE(out, nullptr);
  pager_set_up(25);
  block_sink_set_up_file(out);
  EXPECT_EQ(write_text("to the file\n"), 12);
  pager_set_up(25);
  // The result is 14, the bytes handed in, although 15 reach the screen with the added CR.
  EXPECT_EQ(write_text("to the screen\n"), 14);
  ASSERT_TRUE(platform::stream_close(out));
  EXPECT_EQ(fake::file_data("out"), "to the file\n");
  EXPECT_EQ(screen_output(), "to the screen\r\n");
}

// ---- the keystroke pause

TEST_F(Pager, PauseDiscardsTypedAheadKeysThenWaitsForOne) {
  // Two sources of keys are set: type_ahead() holds what was typed before the pause, set_input()
  // what comes after it. Only 'q' may end the pause. The last three bytes typed ahead are a single
  // key's escape sequence and must be dropped whole.
  fake::set_terminal(true);
  fake::set_input("q");
  fake::type_ahead("xy\x1bOP");
  EXPECT_EQ(pause_for_key("Insert data disk and press any key to continue...\n"), 'q');
  // The message appears with its bare LF: the pause does not add the CR that the pager puts before
  // line feeds.
  EXPECT_EQ(screen_output(), "Insert data disk and press any key to continue...\n");
}

// With no key to come the pause returns -1 instead of waiting for ever.
TEST_F(Pager, PauseReturnsMinusOneAtEndOfInput) {
  fake::set_input("");
  EXPECT_EQ(pause_for_key("-- More --\r"), -1);
}

// The key arrives as three bytes, ESC [ B, and is reported as 0. All three must be consumed: a
// leftover '[' or 'B' would pass the next prompt unseen. Reading 'z' next shows that nothing was
// left and nothing more was taken.
TEST_F(Pager, PauseReadsACursorKeyAsOneKey) {
  fake::set_input("\x1b[Bz");
  EXPECT_EQ(pause_for_key("-- More --\r"), 0);
  EXPECT_EQ(platform::console_read_byte(), 'z');
}

// The signal comes before the first read, while the pause waits. The run then ends with status 1
// and an error message, and TearDown still expects the key session to be closed.
TEST_F(Pager, InterruptDuringThePauseEndsTheRun) {
  fake::interrupt_after_reads(0, SIGINT);
  EXPECT_EQ(FAKE_RUN(pause_for_key("-- More --\r")), 1);
  EXPECT_NE(screen_output().find("(600) error: "), std::string::npos);
}

// ---- C1 controls and bytes that are not UTF-8 on a terminal

struct FormCase {
  const char* what;
  std::string text;
  std::string on_terminal;
};

// The pair C2 80 to C2 9F is well-formed UTF-8 but encodes the C1 controls, which a terminal may
// obey, so each of its bytes is shown in hex. From C2 A0 on, characters pass unchanged. Bytes that
// form no valid character, such as ED A0 80 for a surrogate, are shown in hex one by one.
TEST_F(Pager, OnATerminalC1AndBytesThatAreNotUtf8AreShownAsHex) {
  const FormCase cases[] = {
      {"UTF-8 CSI moving up and erasing",
       "\xc2\x9b"
       "1A\xc2\x9b"
       "2K",
       "\\xc2\\x9b1A\\xc2\\x9b2K"},
      {"OSC setting the title",
       "\xc2\x9d"
       "2;owned\xc2\x9c",
       "\\xc2\\x9d2;owned\\xc2\\x9c"},
      {"a question the terminal answers",
       "\xc2\x9b"
       "6n",
       "\\xc2\\x9b6n"},
      {"raw CSI byte",
       "\x9b"
       "6n",
       "\\x9b6n"},
      {"NEL, U+0085",
       "a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"U+0080 and U+009F", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      {"no-break space, U+00A0", "\xc2\xa0", "\xc2\xa0"},
      {"accents, CJK, emoji",
       "Gr\xc3\xbc\xc3\x9f"
       "e caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f"
       "e caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"bidi and zero-width are text here",
       "a\xe2\x80\xae"
       "b\xe2\x80\x8b"
       "c",
       "a\xe2\x80\xae"
       "b\xe2\x80\x8b"
       "c"},
      {"Latin-1", "caf\xe9!", "caf\\xe9!"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut short before ASCII",
       "\xe2\x82"
       "x",
       "\\xe2\\x82x"},
      {"cut short before a line feed", "\xe2\x82\n", "\\xe2\\x82\r\n"},
      {"C0 still in caret form", "\x1b[2J\x0e", "^[[2J^N"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::set_message_terminal(true);
    pager_set_up(25);
    EXPECT_EQ(write_text(c.text), static_cast<int>(c.text.size()));
    pager_finish();
    EXPECT_EQ(screen_output(), c.on_terminal);
    // Into a pipe every byte goes as it is.
    fake::reset();
    // After the reset the message stream is no longer a terminal, so this set-up chooses plain
    // output, where only the CR before a line feed is added.
    pager_set_up(25);
    EXPECT_EQ(write_text(c.text), static_cast<int>(c.text.size()));
    pager_finish();
    EXPECT_EQ(screen_output(), shown(c.text));
  }
}

// The passes hand over 8-byte blocks and larger chunks: a character may begin in
// one and end in the next.
TEST_F(Pager, ACharacterSplitBetweenPiecesIsShownAsAWhole) {
  // Holds characters of one to four bytes, a C1 control, one character broken off by 'Z', one by a
  // line feed, and a lone lead byte at the very end. That last C3 can be completed by a later
  // piece, so it shows only when pager_finish() is called.
  const std::string text =
      "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xc2\x9b\xe2\x82"
      "Z\xf0\x9f\n\xc3";
  fake::set_message_terminal(true);
  pager_set_up(25);
  write_text(text);
  pager_finish();
  const std::string whole = screen_output();
  EXPECT_EQ(whole, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\\xc2\\x9b\\xe2\\x82Z\\xf0\\x9f\r\n\\xc3");
  // Cuts at every position, both ends included, so an empty first or second piece is covered as
  // well.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    fake::clear_output();
    pager_set_up(25);
    EXPECT_EQ(write_text(text.substr(0, cut)), static_cast<int>(cut));
    // Nothing of a character is shown before its end is known.
    EXPECT_EQ(whole.compare(0, screen_output().size(), screen_output()), 0);
    write_text(text.substr(cut));
    pager_finish();
    EXPECT_EQ(screen_output(), whole);
  }
  fake::clear_output();
  pager_set_up(25);
  // A byte that is held back still counts as taken, so each call returns 1 even when nothing
  // appears on the screen.
  for (char c : text) EXPECT_EQ(write_text(std::string(1, c)), 1);
  pager_finish();
  EXPECT_EQ(screen_output(), whole);
}

TEST_F(Pager, TheEndShowsWhatIsLeftOfACharacter) {
  fake::set_message_terminal(true);
  pager_set_up(25);
  // Three bytes of a four-byte character: they could still be completed, so they wait.
  // pager_finish() then writes them in hex and forgets them, which makes a second call harmless.
  write_text("ab\xf0\x9f\x98");
  EXPECT_EQ(screen_output(), "ab");
  pager_finish();
  EXPECT_EQ(screen_output(), "ab\\xf0\\x9f\\x98");
  pager_finish();  // nothing is left
  EXPECT_EQ(screen_output(), "ab\\xf0\\x9f\\x98");
}

TEST_F(Pager, AFailedStreamFailsTheVisibleForms) {
  for (const char* text : {"\xc2\x9b", "a\x9b", "\xe4\xb8\xad"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    fake::reset();
    fake::set_message_terminal(true);
    pager_set_up(25);
    fake::fail_message_stream();
    EXPECT_EQ(write_text(text), 0);
  }
  // The rest of a held character, in a piece of its own.
  fake::reset();
  fake::set_message_terminal(true);
  pager_set_up(25);
  // The two held bytes are accepted, and the result is 2, before anything is written. The failure
  // can only appear with the byte that completes the character, and the piece that brings it
  // returns 0.
  EXPECT_EQ(write_text("\xe4\xb8"), 2);
  fake::fail_message_stream();
  EXPECT_EQ(write_text("\xad"), 0);
}

// ---- rows on a terminal of a known size

// Narrow enough to keep the cases short; the prompt (10 columns) fits.
constexpr int width = 12;

std::string xs(int n, char c = 'x') { return std::string(static_cast<std::size_t>(n), c); }
// What the screen shows for lf_lines() with the same arguments, as long as no prompt comes
// between.
std::string crlf_lines(int count, const std::string& line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + "\r\n";
  return out;
}
std::string lf_lines(int count, const std::string& line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + "\n";
  return out;
}

// One text on a terminal of a given size. The count here is of screen rows, so a long line uses up
// several of them and a prompt may come in the middle of a line.
struct RowCase {
  const char* name;
  int rows;        // the terminal's
  int columns;     // the terminal's
  int page_lines;  // 0: a page of the terminal's height (25 where it tells none)
  std::string text;
  std::string screen;
  std::size_t prompts;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class RowCases : public Pager, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowCases, CountsTheRowsTheTerminalShows) {
  const RowCase& c = GetParam();
  // Terminal and size are set before the set-up call, since that call fixes whether the screen
  // counts as a terminal.
  fake::set_message_terminal(true);
  fake::set_message_terminal_size(c.rows, c.columns);
  if (c.page_lines == 0) {
    // The 25 is only the page used when the terminal gives no usable size; otherwise the height
    // decides. The call in the other branch keeps the given page length but still counts wrapped
    // rows by the terminal's width.
    pager_set_up_screenful(25);
  } else {
    pager_set_up(c.page_lines);
  }
  EXPECT_EQ(write_text(c.text), static_cast<int>(c.text.size()));
  // Flushes any character still held back before the screen is compared.
  pager_finish();
  EXPECT_EQ(screen_output(), c.screen);
  EXPECT_EQ(keys_taken(), c.prompts);
}

// At 4 rows a page holds 3 rows of text and the prompt.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowCases,
    ::testing::Values(
        RowCase{"LinesOfWidthLessOneTakeOneRow", 4, width, 0, lf_lines(5, xs(width - 1)),
                crlf_lines(3, xs(width - 1)) + more + crlf_lines(2, xs(width - 1)), 1},
        // The terminal waits to wrap until the next character: the line feed
        // after a full row does not take another.
        RowCase{"LinesOfTheWidthTakeOneRow", 4, width, 0, lf_lines(5, xs(width)),
                crlf_lines(3, xs(width)) + more + crlf_lines(2, xs(width)), 1},
        // Line 2 fills the third row and wraps: the prompt comes within it.
        RowCase{"LinesOfWidthPlusOneTakeTwoRows", 4, width, 0, lf_lines(3, xs(width + 1)),
                xs(width + 1) + "\r\n" + xs(width) + more + "x\r\n" + xs(width + 1) + "\r\n" + more,
                2},
        RowCase{"ALineOfThreePagesPromptsWithinIt", 3, width, 0, xs(5 * width),
                xs(2 * width) + more + xs(2 * width) + more + xs(width), 2},
        RowCase{"TheScreenfulFollowsTheHeight", 24, width, 0, lf_lines(30, "a"),
                crlf_lines(23, "a") + more + crlf_lines(7, "a"), 1},
        // Caret forms take two columns, hex forms four: each may be cut by the wrap.
        RowCase{"ACaretFormTakesTwoColumns", 2, width, 0, xs(width - 1) + "\x1b" + "b",
                xs(width - 1) + "^" + more + "[b", 1},
        RowCase{"AHexFormTakesFourColumns", 2, width, 0, xs(width - 3) + "\x9b",
                xs(width - 3) + "\\x9" + more + "b", 1},
        RowCase{"ATabGoesToTheNextMultipleOfEight", 2, width, 0, "\tabcde", "\tabcd" + more + "e",
                1},
        RowCase{"ATabStopsAtTheLastColumn", 2, width, 0, xs(width - 2) + "\tyz",
                xs(width - 2) + "\ty" + more + "z", 1},
        // A wide character that does not fit leaves the last column empty.
        RowCase{"AWideCharacterAtTheLastColumnWraps", 2, width, 0, xs(width - 1) + "\xe4\xb8\xad",
                xs(width - 1) + " " + more + "\xe4\xb8\xad", 1},
        RowCase{"WideCharactersFillTheRow", 3, width, 0,
                lf_lines(3,
                         "\xe4\xb8\xad"
                         "\xe4\xb8\xad"
                         "\xe4\xb8\xad"
                         "\xe4\xb8\xad"
                         "\xe4\xb8\xad"
                         "\xe4\xb8\xad"),
                crlf_lines(2,
                           "\xe4\xb8\xad"
                           "\xe4\xb8\xad"
                           "\xe4\xb8\xad"
                           "\xe4\xb8\xad"
                           "\xe4\xb8\xad"
                           "\xe4\xb8\xad") +
                    more +
                    crlf_lines(1,
                               "\xe4\xb8\xad"
                               "\xe4\xb8\xad"
                               "\xe4\xb8\xad"
                               "\xe4\xb8\xad"
                               "\xe4\xb8\xad"
                               "\xe4\xb8\xad"),
                1},
        RowCase{"CombiningMarksAndBidiTakeNoColumn", 3, width, 0,
                lf_lines(3, xs(width - 1) + "e\xcc\x81\xe2\x80\xae"),
                crlf_lines(2, xs(width - 1) + "e\xcc\x81\xe2\x80\xae") + more +
                    crlf_lines(1, xs(width - 1) + "e\xcc\x81\xe2\x80\xae"),
                1},
        RowCase{"ACarriageReturnGoesBackToTheFirstColumn", 2, width, 0,
                xs(width) + "\r" + xs(width, 'y') + "\n" + "z",
                xs(width) + "\r" + xs(width, 'y') + "\r\n" + more + "z", 1},
        // -l=nn keeps its rows per page, counted as the terminal wraps them.
        RowCase{"AGivenPageLengthCountsWrappedRows", 24, width, 3, lf_lines(2, xs(width + 1)),
                xs(width + 1) + "\r\n" + more + xs(width + 1) + "\r\n" + more, 2},
        RowCase{"APageLengthBelowTwoNeverPrompts", 3, width, 1, xs(10 * width), xs(10 * width), 0},
        // A terminal that tells no size, or one too small: 25 rows of line feeds.
        RowCase{"NoSize", 0, 0, 0, lf_lines(30, xs(3 * width)),
                crlf_lines(24, xs(3 * width)) + more + crlf_lines(6, xs(3 * width)), 1},
        RowCase{"NoColumns", 4, 0, 0, lf_lines(30, "a"),
                crlf_lines(24, "a") + more + crlf_lines(6, "a"), 1},
        RowCase{"NoRows", 0, width, 0, lf_lines(30, xs(3 * width)),
                crlf_lines(24, xs(3 * width)) + more + crlf_lines(6, xs(3 * width)), 1},
        RowCase{"OneRow", 1, width, 0, lf_lines(30, "a"),
                crlf_lines(24, "a") + more + crlf_lines(6, "a"), 1},
        RowCase{"NarrowerThanThePrompt", 4, 9, 0, lf_lines(30, xs(20)),
                crlf_lines(24, xs(20)) + more + crlf_lines(6, xs(20)), 1},
        RowCase{"AsWideAsThePrompt", 4, 10, 0, lf_lines(2, xs(11)),
                xs(11) + "\r\n" + xs(10) + more + "x\r\n", 1}),
    [](const ::testing::TestParamInfo<RowCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(Pager, TheSizeIsAskedAgainAfterEachPrompt) {
  fake::set_message_terminal(true);
  // Smaller, then wider, from the second page on.
  fake::script_message_terminal_sizes({{4, width}, {3, 2 * width}});
  pager_set_up_screenful(25);
  const std::string line = xs(width + 1);
  write_text(lf_lines(4, line));
  EXPECT_EQ(screen_output(), line + "\r\n" + xs(width) + more + "x\r\n" +
                                 // Two rows of text a page, one each now.
                                 line + "\r\n" + more + line + "\r\n");
  EXPECT_EQ(keys_taken(), 2u);
}

// The lines are 36 characters long, three rows each at this width, yet the prompt comes after 24
// line feeds. Into a pipe neither the height of 4 nor the wrapping counts, only the fallback page
// of 25.
TEST_F(Pager, IntoAPipeTheSizeIsNeverAsked) {
  fake::set_message_terminal_size(4, width);  // not a terminal: not asked
  pager_set_up_screenful(25);
  const std::string text = lf_lines(30, xs(3 * width));
  write_text(text);
  EXPECT_EQ(screen_output(),
            shown(lf_lines(24, xs(3 * width))) + more + shown(lf_lines(6, xs(3 * width))));
}

}  // namespace
