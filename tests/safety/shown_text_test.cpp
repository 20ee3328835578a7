// Messages that carry names: control characters shown, every other byte as given.
#include "safety/shown_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/fake/fake_platform.h"

namespace {

std::string shown_of(const std::string& name) {
  fake::reset();
  EXPECT_TRUE(shown_printf("open %s\n", name.c_str()));
  std::string out = fake::message_output();
  EXPECT_EQ(out.substr(0, 5), "open ");
  EXPECT_EQ(out.back(), '\n');
  return out.substr(5, out.size() - 6);
}

TEST(ShownText, EveryByteHasItsForm) {
  for (int c = 1; c <= 0xFF; ++c) {
    SCOPED_TRACE(c);
    const char name[] = {'a', static_cast<char>(c), 'b', '\0'};
    // A backslash as it is; a lone byte from 128 up is not UTF-8.
    char form[8] = {static_cast<char>(c), '\0'};
    switch (c) {
      case 0x1B: std::snprintf(form, sizeof form, "\\e"); break;
      case '\n': std::snprintf(form, sizeof form, "\\n"); break;
      case '\r': std::snprintf(form, sizeof form, "\\r"); break;
      case '\t': std::snprintf(form, sizeof form, "\\t"); break;
      default:
        if (c < 0x20 || c >= 0x7F) std::snprintf(form, sizeof form, "\\x%02x", c);
    }
    char expected[16];
    std::snprintf(expected, sizeof expected, "a%sb", form);
    EXPECT_EQ(shown_of(name), expected);
  }
}

TEST(ShownText, OnlyTheLineFeedThatEndsTheTextStays) {
  fake::reset();
  EXPECT_TRUE(shown_printf("%s\n", "one\ntwo\n"));
  EXPECT_EQ(fake::message_output(), "one\\ntwo\\n\n");
  fake::reset();
  EXPECT_TRUE(shown_printf("%s(%d) error: ", "q\r", 7));
  EXPECT_EQ(fake::message_output(), "q\\r(7) error: ");
  fake::reset();
  EXPECT_TRUE(shown_printf("%s", ""));
  EXPECT_EQ(fake::message_output(), "");
}

TEST(ShownText, LongMessagesAreWhole) {
  // "open " and the line feed are 6 bytes of the message around the name.
  for (std::size_t n : {shown_local_bytes - 7, shown_local_bytes - 6, shown_local_bytes - 5,
                        2 * shown_local_bytes, 100 * shown_local_bytes}) {
    SCOPED_TRACE(n);
    std::string name(n, 'x');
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

}  // namespace
