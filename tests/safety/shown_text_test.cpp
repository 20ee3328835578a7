// Messages that carry names: control characters shown, every other byte as given.
#include "safety/shown_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/fake/fake_platform.h"

namespace {

// The tests send messages through shown_printf into the fake platform and compare the captured
// bytes with the exact text expected. Two helpers make the round trip: this one frames the name as
// "open NAME" plus a line feed and cuts the frame off again, while shown_on prints the bare name
// with the stream set as a pipe or a terminal. The capture and the terminal setting live in the
// fake and are shared, so an independent check has to begin with fake::reset(). For a name of a,
// line feed, b the capture is 10 bytes, and substr(5, 4) returns the four characters a, backslash,
// n, b.
std::string shown_of(const std::string& name) {
  fake::reset();
  EXPECT_TRUE(shown_printf("open %s\n", name.c_str()));
  std::string out = fake::seen.message_output;
  EXPECT_EQ(out.substr(0, 5), "open ");
  EXPECT_EQ(out.back(), '\n');
  return out.substr(5, out.size() - 6);
}

TEST(ShownText, EveryByteHasItsForm) {
  // Starts at 1 because a zero byte would end the name as a C string before the 'b'.
  for (int c = 1; c <= 0xFF; ++c) {
    SCOPED_TRACE(c);
    // The neighbours keep the tested byte away from both ends: a line feed here is not the one
    // that ends the message, and 'b' cannot continue a UTF-8 lead such as 0xC3.
    const char name[] = {'a', static_cast<char>(c), 'b', '\0'};
    // A backslash as it is; a lone byte from 128 up is not UTF-8.
    char form[8] = {static_cast<char>(c), '\0'};
    switch (c) {
      case 0x1B: std::snprintf(form, sizeof form, "\\e"); break;
      case '\n': std::snprintf(form, sizeof form, "\\n"); break;
      case '\r': std::snprintf(form, sizeof form, "\\r"); break;
      case '\t': std::snprintf(form, sizeof form, "\\t"); break;
      default:
        // c is an int, so 0x9B prints as \x9b; a negative char would widen to \xffffff9b. The four
        // characters and their terminator fit in form, and with 'a' and 'b' around them take 7
        // bytes of expected.
        if (c < 0x20 || c >= 0x7F) std::snprintf(form, sizeof form, "\\x%02x", c);
    }
    char expected[16];
    std::snprintf(expected, sizeof expected, "a%sb", form);
    EXPECT_EQ(shown_of(name), expected);
  }
}

// A line feed inside an argument is escaped even when it stands right before the final one:
// "one\ntwo\n" followed by the format's own feed keeps just the last byte raw. Text without a
// final feed gains none, and an empty message succeeds with no output.
TEST(ShownText, OnlyTheLineFeedThatEndsTheTextStays) {
  fake::reset();
  EXPECT_TRUE(shown_printf("%s\n", "one\ntwo\n"));
  EXPECT_EQ(fake::seen.message_output, "one\\ntwo\\n\n");
  fake::reset();
  EXPECT_TRUE(shown_printf("%s(%d) error: ", "q\r", 7));
  EXPECT_EQ(fake::seen.message_output, "q\\r(7) error: ");
  fake::reset();
  EXPECT_TRUE(shown_printf("%s", ""));
  EXPECT_EQ(fake::seen.message_output, "");
}

// The sizes straddle the local buffer: the unescaped message is one byte below shown_local_bytes,
// exactly that many, then one above, so a terminating zero fits in the first case but not in the
// second.
TEST(ShownText, LongMessagesAreWhole) {
  // "open " and the line feed are 6 bytes of the message around the name.
  for (std::size_t n : {shown_local_bytes - 7, shown_local_bytes - 6, shown_local_bytes - 5,
                        2 * shown_local_bytes, 100 * shown_local_bytes}) {
    SCOPED_TRACE(n);
    std::string name(n, 'x');
    // The escape makes the output one byte longer than the input, so room measured for the
    // formatted text is not enough for the shown text.
    name[n / 2] = '\x1b';
    std::string expected = name.substr(0, n / 2) + "\\e" + name.substr(n / 2 + 1);
    EXPECT_EQ(shown_of(name), expected);
  }
}

TEST(ShownText, AFailedMessageStreamIsReported) {
  fake::reset();
  fake::fail_message_stream();
  EXPECT_FALSE(shown_printf("%s\n", "x\x1b"));
}

// A name as a message shows it, into a pipe and on a terminal.
std::string shown_on(const std::string& name, bool terminal) {
  // The reset comes first because it also puts the stream back to a non-terminal, which would undo
  // the setting made on the next line.
  fake::reset();
  fake::set_message_terminal(terminal);
  EXPECT_TRUE(shown_printf("%s", name.c_str()));
  return fake::seen.message_output;
}

struct NameCase {
  const char* what;
  std::string name;
  std::string into_pipe;
  std::string on_terminal;
};

TEST(ShownText, NamesPastC0) {
  // U+009B is the one-character form of ESC [, so these sequences would erase the line, return to
  // column one, print a false success and conceal what follows. The literal is split after \x9b
  // because a hex escape would otherwise swallow the digit behind it.
  const std::string forged =
      "report\xc2\x9b"
      "2K\xc2\x9b"
      "1G./build/quillane done, 1234 characters/bytes encrypted\xc2\x9b"
      "8m";
  const std::string forged_shown =
      "report\\xc2\\x9b2K\\xc2\\x9b1G./build/quillane done, 1234 characters/bytes "
      "encrypted\\xc2\\x9b8m";
  // The two expected texts differ just in the last group. RLO, for example, is the well-formed E2
  // 80 AE: the pipe gets those three bytes untouched, the terminal gets twelve characters, one \x
  // escape per byte.
  const NameCase cases[] = {
      // Well-formed UTF-8 text is the name's own, wherever it goes.
      {"accents",
       "Gr\xc3\xbc\xc3\x9f"
       "e caf\xc3\xa9",
       "Gr\xc3\xbc\xc3\x9f"
       "e caf\xc3\xa9",
       "Gr\xc3\xbc\xc3\x9f"
       "e caf\xc3\xa9"},
      {"decomposed accent", "cafe\xcc\x81", "cafe\xcc\x81", "cafe\xcc\x81"},
      {"CJK", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"no-break space after C1", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      // C1 controls in UTF-8, U+0080 to U+009F: shown everywhere.
      {"U+0080", "a\xc2\x80", "a\\xc2\\x80", "a\\xc2\\x80"},
      {"NEL",
       "a\xc2\x85"
       "b",
       "a\\xc2\\x85b", "a\\xc2\\x85b"},
      {"CSI",
       "\xc2\x9b"
       "6n",
       "\\xc2\\x9b6n", "\\xc2\\x9b6n"},
      {"OSC and ST",
       "\xc2\x9d"
       "2;owned\xc2\x9c",
       "\\xc2\\x9d2;owned\\xc2\\x9c", "\\xc2\\x9d2;owned\\xc2\\x9c"},
      {"U+009F", "\xc2\x9f", "\\xc2\\x9f", "\\xc2\\x9f"},
      {"a completion line drawn over the error", forged, forged_shown, forged_shown},
      // Bytes that are not UTF-8: each shown alone.
      {"raw CSI byte",
       "\x9b"
       "2J",
       "\\x9b2J", "\\x9b2J"},
      {"Latin-1", "caf\xe9", "caf\\xe9", "caf\\xe9"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"cut short at the end", "x\xe2\x82", "x\\xe2\\x82", "x\\xe2\\x82"},
      {"cut short before ASCII",
       "\xe2\x82"
       "x",
       "\\xe2\\x82x", "\\xe2\\x82x"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      // Characters that hide or reorder text: shown on a terminal, text elsewhere.
      {"RLO",
       "invoice\xe2\x80\xae"
       "fdp.exe",
       "invoice\xe2\x80\xae"
       "fdp.exe",
       "invoice\\xe2\\x80\\xaefdp.exe"},
      {"LRE and PDF",
       "\xe2\x80\xaa"
       "a\xe2\x80\xac",
       "\xe2\x80\xaa"
       "a\xe2\x80\xac",
       "\\xe2\\x80\\xaaa\\xe2\\x80\\xac"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\xe2\x81\xa6\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"LRM", "\xe2\x80\x8e", "\xe2\x80\x8e", "\\xe2\\x80\\x8e"},
      {"Arabic letter mark", "\xd8\x9c", "\xd8\x9c", "\\xd8\\x9c"},
      {"zero-width space and joiner", "a\xe2\x80\x8b\xe2\x80\x8d", "a\xe2\x80\x8b\xe2\x80\x8d",
       "a\\xe2\\x80\\x8b\\xe2\\x80\\x8d"},
      {"word joiner", "\xe2\x81\xa0", "\xe2\x81\xa0", "\\xe2\\x81\\xa0"},
      {"byte order mark",
       "\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a",
       "\\xef\\xbb\\xbfa"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown_on(c.name, false), c.into_pipe);
    EXPECT_EQ(shown_on(c.name, true), c.on_terminal);
  }
}

// Both messages go out without a reset between them, so the capture holds one after the other. An
// answer remembered from the first message would leave the second RLO raw.
TEST(ShownText, TheStreamIsAskedAtEachMessage) {
  fake::reset();
  const char* rlo = "\xe2\x80\xae";
  EXPECT_TRUE(shown_printf("%s|", rlo));
  fake::set_message_terminal(true);
  EXPECT_TRUE(shown_printf("%s", rlo));
  EXPECT_EQ(fake::seen.message_output, std::string(rlo) + "|\\xe2\\x80\\xae");
}

}  // namespace
