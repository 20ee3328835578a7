// UTF-8 sequences at the edges of well-formedness, and the character classes a
// terminal cares about at the edges of their ranges.
#include "safety/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tables of edge values check the UTF-8 decoder and the three classifiers that work on its code
// points. utf8_sequence reads the first character of a byte range and answers its length, 0 for
// malformed bytes or -1 for a sequence that ends too early, and hands the code point back through
// a pointer. utf8_is_c1, utf8_hides_text and utf8_columns take such a code point, not raw bytes,
// so CSI is tested as 0x9B there and as C2 9B in the decoder's table.
struct SequenceCase {
  const char* what;
  // A std::string carries its own length, which lets the NUL case be one byte long instead of
  // empty.
  std::string bytes;
  int length;     // what utf8_sequence answers
  char32_t code;  // when length > 0
};

TEST(Utf8, SequencesAtTheEdgesOfWellFormedness) {
  // -1 means more bytes could still complete the character: E2 80 alone gives -1, but E2 80 41
  // gives 0. Decoding C3 A9 joins 3 << 6 and 0x29 into 0xE9. Range limits follow from the same
  // sums: E0 9F BF would be U+07FF, which has a two-byte form, and F4 90 80 80 would be 0x110000,
  // past the last code point.
  const SequenceCase cases[] = {
      {"NUL", std::string(1, '\0'), 1, 0},
      {"last ASCII", "\x7f", 1, 0x7F},
      {"lone continuation 80", "\x80", 0, 0},
      {"lone continuation BF", "\xbf", 0, 0},
      {"overlong lead C0", "\xc0\x80", 0, 0},
      {"overlong lead C1", "\xc1\xbf", 0, 0},
      {"first two-byte, U+0080", "\xc2\x80", 2, 0x80},
      {"CSI, U+009B", "\xc2\x9b", 2, 0x9B},
      {"last two-byte, U+07FF", "\xdf\xbf", 2, 0x7FF},
      {"two-byte lead, then ASCII",
       "\xc3"
       "A",
       0, 0},
      {"two-byte lead, then a lead", "\xc3\xc3", 0, 0},
      {"two-byte lead cut short", "\xc3", -1, 0},
      {"overlong three-byte E0 9F", "\xe0\x9f\xbf", 0, 0},
      {"first three-byte, U+0800", "\xe0\xa0\x80", 3, 0x800},
      {"last before the surrogates, U+D7FF", "\xed\x9f\xbf", 3, 0xD7FF},
      {"first surrogate, U+D800", "\xed\xa0\x80", 0, 0},
      {"last surrogate, U+DFFF", "\xed\xbf\xbf", 0, 0},
      {"first after the surrogates, U+E000", "\xee\x80\x80", 3, 0xE000},
      {"RLO, U+202E", "\xe2\x80\xae", 3, 0x202E},
      {"three-byte cut after two", "\xe2\x80", -1, 0},
      {"three-byte broken at the third",
       "\xe2\x80"
       "A",
       0, 0},
      {"last three-byte, U+FFFF", "\xef\xbf\xbf", 3, 0xFFFF},
      {"overlong four-byte F0 8F", "\xf0\x8f\xbf\xbf", 0, 0},
      {"first four-byte, U+10000", "\xf0\x90\x80\x80", 4, 0x10000},
      {"emoji, U+1F600", "\xf0\x9f\x98\x80", 4, 0x1F600},
      {"four-byte cut after three", "\xf0\x9f\x98", -1, 0},
      {"last code point, U+10FFFF", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"above the last, F4 90", "\xf4\x90\x80\x80", 0, 0},
      {"lead F5", "\xf5\x80\x80\x80", 0, 0},
      {"byte FF", "\xff", 0, 0},
      {"longer text: only the first character",
       "\xc3\xa9"
       "abc",
       2, 0xE9},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // No character has this value, so a decoder that forgets to store the code fails even for NUL,
    // whose expected code is 0.
    char32_t code = 0xFFFFFFFF;
    const int length =
        utf8_sequence(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), &code);
    EXPECT_EQ(length, c.length);
    // For 0 and -1 the table's code is a filler, and nothing is required of what the decoder
    // leaves in the variable.
    if (c.length > 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(c.code));
    }
  }
}

// DEL, 0x7F, lies outside this class, although shown_printf is expected to escape it, so that
// escape cannot rest on this check.
TEST(Utf8, C1IsU0080ToU009F) {
  EXPECT_FALSE(utf8_is_c1(0x7F));
  EXPECT_TRUE(utf8_is_c1(0x80));
  EXPECT_TRUE(utf8_is_c1(0x85));  // NEL
  EXPECT_TRUE(utf8_is_c1(0x9F));
  EXPECT_FALSE(utf8_is_c1(0xA0));
}

TEST(Utf8, CharactersThatHideText) {
  // Bidi controls, zero-width and format characters, the separators.
  const std::uint32_t hiding[] = {0x061C, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2028, 0x2029,
                                  0x202A, 0x202E, 0x2060, 0x2066, 0x2069, 0xFEFF, 0x00AD, 0xE0041};
  for (std::uint32_t code : hiding) EXPECT_TRUE(utf8_hides_text(code)) << std::hex << code;
  // Their neighbours and ordinary text, combining marks among it.
  const std::uint32_t text[] = {0x0041, 0x009B, 0x00A0, 0x00E9, 0x0301, 0x200A, 0x2010, 0x2027,
                                0x202F, 0x205F, 0x2070, 0x4E2D, 0xFEFE, 0xFF00, 0x1F600};
  // U+009B is expected false here, so C1 controls need their own check. U+0301 takes no column yet
  // counts as text, so zero width alone does not mean hiding.
  for (std::uint32_t code : text) EXPECT_FALSE(utf8_hides_text(code)) << std::hex << code;
}

// Width and hiding are separate questions: the soft hyphen hides text but takes one column, while
// U+0300 is text and takes none, so an A followed by it fills 1 + 0 = 1 column. Pairs such as
// 0xD7A3 and 0xD7A4 pin the last wide value and the first narrow one.
TEST(Utf8, ColumnsOfWideNarrowAndCombiningCharacters) {
  struct {
    std::uint32_t code;
    int columns;
  } cases[] = {
      {0x0041, 1},  {0x00A0, 1},   {0x00E9, 1},  {0x0410, 1},  // Cyrillic A: ambiguous, narrow
      {0x02FF, 1},  {0x0300, 0},   {0x036F, 0},  {0x0370, 1},  // the combining diacritics
      {0x10FF, 1},  {0x1100, 2},   {0x115F, 2},  {0x1160, 1},  // Hangul leading jamo
      {0x200B, 0},  {0x202E, 0},   {0xFEFF, 0},  {0x00AD, 1},  // format; the soft hyphen shows
      {0x3000, 2},  {0x3042, 2},   {0x4E2D, 2},  {0xAC00, 2},  {0xD7A3, 2},
      {0xD7A4, 1},  {0xFF01, 2},   {0xFF60, 2},  {0xFF61, 1},  // fullwidth forms, then halfwidth
      {0x1F600, 2}, {0x1F3FB, 2},  {0xFE0F, 0},  // emoji, a skin tone, a variation selector
      {0x20000, 2}, {0x2FFFD, 2},  {0x3FFFD, 2}, {0x3FFFE, 1},  // planes 2 and 3
      {0xE0100, 0}, {0x10FFFF, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_columns(c.code), c.columns) << std::hex << c.code;
}

}  // namespace
