/*
 * Checks how the program's arguments are read. The first tests call the option scanner, the
 * operand scanner and the name comparison directly; the scanners keep their place between calls,
 * so each such test resets them first. The others run read_command_line on a fixture with fake
 * files, input and clock, expect -1 from it, and then look at the options and the entropy pool it
 * filled.
 */
#include <ostream>
#include <string>

#include "driver/options.h"
#include "driver_fixture.h"

namespace {

// letter is an int because the scanner returns the option byte as an unsigned value, or 0 for a
// lone dash.
struct OptionCase {
  const char* word;
  int letter;
  const char* text;
};

TEST(NextOption, LetterAndTextOfEachWordForm) {
  // One '=' after the letter is dropped and the rest is kept, so "-k==x" gives "=x". In the last
  // word the escape ends at 'x', which is no hex digit, and the letter must come back as 0xe9, not
  // as a negative char.
  const OptionCase cases[] = {
      {"-ek", 'e', "k"},    {"-e=k", 'e', "k"},          {"-e", 'e', ""},
      {"-e=", 'e', ""},     {"-l=nn", 'l', "nn"},        {"-lnn", 'l', "nn"},
      {"-", 0, ""},         {"-kSECRET", 'k', "SECRET"}, {"-k=SECRET", 'k', "SECRET"},
      {"-k==x", 'k', "=x"}, {"-\xe9x", 0xe9, "x"},
  };
  for (const auto& c : cases) {
    reset_scanners();
    Args args{"quillane", c.word};
    char* text = nullptr;
    EXPECT_EQ(next_option(args.argc(), args.argv(), &text), c.letter) << c.word;
    ASSERT_NE(text, nullptr) << c.word;
    EXPECT_STREQ(text, c.text) << c.word;
    // At the end of the arguments the text is set to an empty string, so the text of the last
    // option does not linger.
    EXPECT_EQ(next_option(args.argc(), args.argv(), &text), -1) << c.word;
    EXPECT_STREQ(text, "") << c.word;
  }
}

// Each scanner steps over the words that belong to the other and keeps its own place: "third" is
// still found after the options have run out. A caller with no use for the text may pass null.
TEST(Scanners, OptionsAndNamesInterleaveIndependently) {
  reset_scanners();
  Args args{"quillane", "in", "-e", "out", "-c", "third"};
  EXPECT_STREQ(next_operand(args.argc(), args.argv()), "in");
  EXPECT_EQ(next_option(args.argc(), args.argv(), nullptr), 'e');
  EXPECT_STREQ(next_operand(args.argc(), args.argv()), "out");
  EXPECT_EQ(next_option(args.argc(), args.argv(), nullptr), 'c');
  EXPECT_EQ(next_option(args.argc(), args.argv(), nullptr), -1);
  EXPECT_STREQ(next_operand(args.argc(), args.argv()), "third");
  EXPECT_EQ(next_operand(args.argc(), args.argv()), nullptr);
}

TEST(CompareNamesNocase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(compare_names_nocase("File.TXT", "file.txt"), 0);
  EXPECT_EQ(compare_names_nocase("a", "a"), 0);
  EXPECT_EQ(compare_names_nocase("", ""), 0);
  // The result is the difference of the first bytes that differ, and the end of a name counts as
  // 0: "ab" against "a" gives 'b' - 0.
  EXPECT_EQ(compare_names_nocase("a", "b"), 'a' - 'b');
  EXPECT_EQ(compare_names_nocase("ab", "a"), 'b');
  EXPECT_EQ(compare_names_nocase("a", "ab"), -'b');
  // '@' and '[' sit beside 'A' and 'Z' and must not be folded.
  EXPECT_NE(compare_names_nocase("@", "`"), 0);
  // '[' is 0x5b and '{' is 0x7b: a fold that set bit 0x20 without checking the range would make
  // them equal.
  EXPECT_NE(compare_names_nocase("[", "{"), 0);
  // These bytes also differ by 0x20 alone, but lie outside ASCII and must stay distinct.
  EXPECT_NE(compare_names_nocase("\xc9", "\xe9"), 0);
}

class CommandLine : public DriverTest {
 protected:
  // Takes args by non-const reference because reading the command line overwrites key text in the
  // arguments themselves.
  int run(Args& args) { return FAKE_RUN(read_command_line(args.argc(), args.argv(), options)); }
};

TEST_F(CommandLine, SamplesOnlyWhileEncrypting) {
  fake::put_file("in", "data");
  // Each poll of a moving clock sees a new reading, so every sample is immediate.
  fake::moving_clock(1);

  Args encrypt{"quillane", "-c", "-e", "in", "out", "-kabcdefgh"};
  ASSERT_EQ(run(encrypt), -1) << fake::seen.message_output;
  // -c comes before the mode and is not followed by a sample; -e and -k are; then
  // the name checks and the access tests.
  EXPECT_EQ(entropy_pool.fill, 6 + 4);

  // Separates the two runs, so the fill checked below belongs to the decryption alone.
  start_fresh_run();
  fake::put_file("in", "data");
  fake::moving_clock(1);
  Args decrypt{"quillane", "-d", "in", "out", "-kabcdefgh"};
  ASSERT_EQ(run(decrypt), -1) << fake::seen.message_output;
  // No samples are taken here, so 6 is the base that the sums in this test and the next start
  // from.
  EXPECT_EQ(entropy_pool.fill, 6);
}

TEST_F(CommandLine, SampleAfterTheDataDiskPause) {
  fake::put_file("in", "data");
  fake::moving_clock(1);
  // The key press that ends the pause.
  fake::set_input("x");
  Args args{"quillane", "-e", "-f", "in", "out"};
  ASSERT_EQ(run(args), -1) << fake::seen.message_output;
  // Eleven in all: the base of 6 and five samples, one more than the encrypting run of the test
  // above takes.
  EXPECT_EQ(entropy_pool.fill, 6 + 2 + 1 + 1 + 1);
  EXPECT_NE(fake::seen.message_output.find("Insert data disk and press any key to continue...\n"),
            std::string::npos);
}

TEST_F(CommandLine, KeyTextIsCopiedCutAndWipedFromTheArguments) {
  fake::put_file("in", "data");
  // 44 characters over the limit, so the copy has to be cut.
  std::string long_key(key_text_limit + 44, 'x');
  std::string word = "-k" + long_key;
  Args args{"quillane", "-e", "in", "out", word.c_str()};
  ASSERT_EQ(run(args), -1) << fake::seen.message_output;
  EXPECT_EQ(std::string(options.key_text), std::string(key_text_limit, 'x'));
  EXPECT_FALSE(options.is_pass_phrase);
  // The option letter stays; every byte of its text now reads zero.
  const auto& raw = args.raw(4);
  EXPECT_EQ(raw[0], '-');
  EXPECT_EQ(raw[1], 'k');
  // Runs over the whole word, so the part that was too long to be copied must be wiped as well.
  for (std::size_t i = 2; i < raw.size(); ++i) EXPECT_EQ(raw[i], '\0') << i;
}

// The two options share key_text: the last text wins, but a -p after a -k does not turn the key
// into a pass-phrase.
TEST_F(CommandLine, LaterPassPhraseTextReplacesKeyButStaysAKey) {
  fake::put_file("in", "data");
  Args args{"quillane", "-e", "in", "out", "-kfirstkey", "-p=second-text"};
  ASSERT_EQ(run(args), -1);
  EXPECT_STREQ(options.key_text, "second-text");
  EXPECT_FALSE(options.is_pass_phrase);
}

struct PageLinesCase {
  const char* name;
  const char* word;
  int page_lines;
};

// GoogleTest finds this by the argument's type when it prints a parameter; without it the struct
// would be shown as raw bytes, pointers included.
void PrintTo(const PageLinesCase& c, std::ostream* os) { *os << c.word; }

class PageLines : public CommandLine, public ::testing::WithParamInterface<PageLinesCase> {};

TEST_P(PageLines, FollowTheTextToIntegerRules) {
  const PageLinesCase& c = GetParam();
  fake::put_file("in", "data");
  Args args{"quillane", "-ds", "in", c.word};
  ASSERT_EQ(run(args), -1) << c.word << fake::seen.message_output;
  EXPECT_EQ(options.page_lines, c.page_lines) << c.word;
}

// Leading spaces are skipped, a sign is taken, and reading stops at the first character that is no
// digit, so " 12x" gives 12. A result of 0, whether written or for want of digits, becomes the
// default of 25; a negative one is kept.
INSTANTIATE_TEST_SUITE_P(CommandLine, PageLines,
                         ::testing::Values(PageLinesCase{"NoText", "-l", 25},
                                           PageLinesCase{"EmptyText", "-l=", 25},
                                           PageLinesCase{"Zero", "-l=0", 25},
                                           PageLinesCase{"Negative", "-l=-3", -3},
                                           PageLinesCase{"WithoutEquals", "-l40", 40},
                                           PageLinesCase{"SpaceBeforeLetterAfter", "-l= 12x", 12},
                                           PageLinesCase{"NotANumber", "-l=abc", 25},
                                           PageLinesCase{"PlusSign", "-l=+7", 7}),
                         CaseName());

// Without -l, or with one that gives the default, a page on a terminal is its
// height; any length given is kept as given.
struct PageFitCase {
  const char* name;
  const char* word;  // -c: no -l at all
  bool fits;
};

void PrintTo(const PageFitCase& c, std::ostream* os) { *os << c.word; }

class PageFit : public CommandLine, public ::testing::WithParamInterface<PageFitCase> {};

TEST_P(PageFit, OnlyTheDefaultPageFitsTheScreen) {
  const PageFitCase& c = GetParam();
  fake::put_file("in", "data");
  Args args{"quillane", "-ds", "in", c.word};
  ASSERT_EQ(run(args), -1) << fake::seen.message_output;
  EXPECT_EQ(options.page_fits_screen, c.fits) << c.word;
}

// "-l=25" gives the same page length as no -l at all, yet must not fit the screen, so
// page_fits_screen cannot be worked out from page_lines afterwards. "-l=0" does count as the
// default.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, PageFit,
    ::testing::Values(PageFitCase{"NoLength", "-c", true}, PageFitCase{"NoText", "-l", true},
                      PageFitCase{"EmptyText", "-l=", true}, PageFitCase{"Zero", "-l=0", true},
                      PageFitCase{"NotANumber", "-l=abc", true},
                      PageFitCase{"TheDefaultGiven", "-l=25", false},
                      PageFitCase{"Two", "-l=2", false}, PageFitCase{"One", "-l=1", false},
                      PageFitCase{"Negative", "-l=-3", false}),
    CaseName());

}  // namespace
