#include <string>

#include "driver/options.h"
#include "driver_fixture.h"

namespace {

struct OptionCase {
  const char* word;
  int letter;
  const char* text;
};

TEST(NextOption, LetterAndTextOfEachWordForm) {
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
    EXPECT_EQ(next_option(args.argc(), args.argv(), &text), -1) << c.word;
    EXPECT_STREQ(text, "") << c.word;
  }
}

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
  EXPECT_EQ(compare_names_nocase("a", "b"), 'a' - 'b');
  EXPECT_EQ(compare_names_nocase("ab", "a"), 'b');
  EXPECT_EQ(compare_names_nocase("a", "ab"), -'b');
  // '@' and '[' sit beside 'A' and 'Z' and must not be folded.
  EXPECT_NE(compare_names_nocase("@", "`"), 0);
  EXPECT_NE(compare_names_nocase("[", "{"), 0);
  EXPECT_NE(compare_names_nocase("\xc9", "\xe9"), 0);
}

class CommandLine : public DriverTest {
 protected:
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

  SetUp();
  fake::put_file("in", "data");
  fake::moving_clock(1);
  Args decrypt{"quillane", "-d", "in", "out", "-kabcdefgh"};
  ASSERT_EQ(run(decrypt), -1) << fake::seen.message_output;
  EXPECT_EQ(entropy_pool.fill, 6);
}

TEST_F(CommandLine, SampleAfterTheDataDiskPause) {
  fake::put_file("in", "data");
  fake::moving_clock(1);
  fake::set_input("x");
  Args args{"quillane", "-e", "-f", "in", "out"};
  ASSERT_EQ(run(args), -1) << fake::seen.message_output;
  EXPECT_EQ(entropy_pool.fill, 6 + 2 + 1 + 1 + 1);
  EXPECT_NE(fake::seen.message_output.find("Insert data disk and press any key to continue...\n"),
            std::string::npos);
}

TEST_F(CommandLine, KeyTextIsCopiedCutAndWipedFromTheArguments) {
  fake::put_file("in", "data");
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
  for (std::size_t i = 2; i < raw.size(); ++i) EXPECT_EQ(raw[i], '\0') << i;
}

TEST_F(CommandLine, LaterPassPhraseTextReplacesKeyButStaysAKey) {
  fake::put_file("in", "data");
  Args args{"quillane", "-e", "in", "out", "-kfirstkey", "-p=second-text"};
  ASSERT_EQ(run(args), -1);
  EXPECT_STREQ(options.key_text, "second-text");
  EXPECT_FALSE(options.is_pass_phrase);
}

TEST_F(CommandLine, PageLinesFollowTheTextToIntegerRules) {
  struct Case {
    const char* word;
    int page_lines;
  } cases[] = {{"-l", 25},   {"-l=", 25},     {"-l=0", 25},   {"-l=-3", -3},
               {"-l40", 40}, {"-l= 12x", 12}, {"-l=abc", 25}, {"-l=+7", 7}};
  for (const auto& c : cases) {
    SetUp();
    fake::put_file("in", "data");
    Args args{"quillane", "-ds", "in", c.word};
    ASSERT_EQ(run(args), -1) << c.word << fake::seen.message_output;
    EXPECT_EQ(options.page_lines, c.page_lines) << c.word;
  }
}

// Without -l, or with one that gives the default, a page on a terminal is its
// height; any length given is kept as given.
TEST_F(CommandLine, OnlyTheDefaultPageFitsTheScreen) {
  struct Case {
    const char* word;
    bool fits;
  } cases[] = {{"-c", true},    {"-l", true},     {"-l=", true},
               {"-l=0", true},  {"-l=abc", true}, {"-l=25", false},
               {"-l=2", false}, {"-l=1", false},  {"-l=-3", false}};
  for (const auto& c : cases) {
    SetUp();
    fake::put_file("in", "data");
    Args args{"quillane", "-ds", "in", c.word};  // -c: no -l at all
    ASSERT_EQ(run(args), -1) << fake::seen.message_output;
    EXPECT_EQ(options.page_fits_screen, c.fits) << c.word;
  }
}

}  // namespace
