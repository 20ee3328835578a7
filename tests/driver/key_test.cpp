/*
 * Checks how typed or command-line text becomes the cipher's key schedule, and how unsuitable text
 * is refused. KeySetUp::run calls set_up_key on the fixture's options and schedule; -1 stands for
 * a set-up that came back, 1 for one that ended the run with an error. The expected schedules are
 * built here straight from the Blowfish and MD5 functions and compared byte for byte. Console
 * input has to be queued, or the option text filled in, before run; afterwards the tests read the
 * fake's messages and check that the key text was wiped.
 */
#include "driver/key.h"

#include <cstring>
#include <ostream>
#include <string>

#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "driver_fixture.h"

namespace {

// A pair needs a quote at both ends, and two different characters: a lone quote stays, while two
// quotes give an empty text. Doubled quotes lose the outer pair alone, so ""x"" ends as "x".
TEST(StripQuotes, RemovesOnePairOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"\"abcdefghij\"", "abcdefghij"},
               {"\"", "\""},
               {"\"\"", ""},
               {"\"\"x\"\"", "\"x\""},
               {"a\"", "a\""},
               {"\"a", "\"a"},
               {"", ""},
               {"plain", "plain"}};
  for (const auto& c : cases) {
    char buffer[key_buffer_bytes] = {};
    std::strcpy(buffer, c.in);
    // The result is the length after stripping, 10 for the quoted abcdefghij, and the text is
    // changed in place.
    EXPECT_EQ(strip_quotes(buffer), static_cast<int>(std::strlen(c.out))) << c.in;
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
}

KeySchedule expected_schedule(const std::string& key) {
  KeySchedule schedule{};
  // An EXPECT, since googletest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_EQ(blowfish_init(schedule, reinterpret_cast<const std::uint8_t*>(key.data()),
                          static_cast<std::int16_t>(key.size())),
            0);
  return schedule;
}

// The phrase is not the key itself: its 16-byte MD5 digest is, whatever the length of the phrase.
KeySchedule pass_phrase_schedule(const std::string& phrase) {
  std::uint8_t digest[md5_digest_bytes];
  Md5Context context;
  md5_init(context);
  md5_update(context, reinterpret_cast<const std::uint8_t*>(phrase.data()),
             static_cast<std::uint32_t>(phrase.size()));
  md5_final(digest, context);
  KeySchedule schedule{};
  EXPECT_EQ(blowfish_init(schedule, digest, 16), 0);
  return schedule;
}

bool all_zero(const void* data, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

class KeySetUp : public DriverTest {
 protected:
  int run() { return FAKE_RUN(set_up_key(options, schedule)); }
  std::string errors() const { return fake::seen.message_output; }
  // Zeroed like the expected schedules, because the tests compare the whole objects with memcmp.
  KeySchedule schedule{};
};

// A masked entry ends by itself at its key_text_limit-th character, so that one
// is typed without Enter (an Enter after it would read as an empty confirmation).
struct TypedCase {
  const char* name;
  std::string typed;
  std::string key;  // empty: expect the pass-phrase digest of typed
  // Picks the expected schedule and is also what the run must leave in options.is_pass_phrase. The
  // test does not set that flag for typed text; the length decides it.
  bool pass_phrase;
};

// googletest finds this through the argument's namespace and prints the case name instead of the
// object's bytes.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedEntry : public KeySetUp, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedEntry, KeysAndPassPhrasesByLength) {
  const TypedCase& c = GetParam();
  std::string end = c.typed.size() == key_text_limit ? "" : "\n";
  // The text goes in twice, as the entry and as its confirmation.
  fake::set_input(c.typed + end + c.typed + end);
  ASSERT_EQ(run(), -1) << c.typed << errors();
  KeySchedule expected = c.pass_phrase ? pass_phrase_schedule(c.typed) : expected_schedule(c.key);
  EXPECT_EQ(std::memcmp(&schedule, &expected, sizeof schedule), 0) << c.typed;
  EXPECT_EQ(options.is_pass_phrase, c.pass_phrase) << c.typed;
  EXPECT_TRUE(all_zero(options.key_text, sizeof options.key_text)) << c.typed;
}

// Both ends of the two accepted ranges: keys of 8 to 16 characters, pass-phrases from 32 up to
// key_text_limit. QuotedKey types 12 characters, of which the 10 between the quotes are the key.
INSTANTIATE_TEST_SUITE_P(
    KeySetUp, TypedEntry,
    ::testing::Values(
        TypedCase{"ShortestKey", std::string(min_key_length, 'k'), std::string(min_key_length, 'k'),
                  false},
        TypedCase{"LongestKey", std::string(max_key_length, 'k'), std::string(max_key_length, 'k'),
                  false},
        TypedCase{"Letters", "abcdefgh", "abcdefgh", false},
        TypedCase{"QuotedKey", "\"0123456789\"", "0123456789", false},
        TypedCase{"KeyWithASpace", "with space", "with space", false},
        TypedCase{"ShortestPassPhrase", std::string(min_pass_phrase_length, 'p'), "", true},
        TypedCase{"PassPhraseOneLonger", std::string(min_pass_phrase_length + 1, 'p'), "", true},
        TypedCase{"PassPhraseAtTheLimit", std::string(key_text_limit, 'q'), "", true}),
    CaseName());

TEST_F(KeySetUp, MismatchAsksAgainWithoutLimit) {
  // Three pairs: the first differs in case alone, the second in its words, the third matches. Two
  // complaints are therefore due, and the key is that of the last pair.
  fake::set_input("abcdefgh\nABCDEFGH\nfirst-try\nsecond-try\nabcdefgh\nabcdefgh\n");
  ASSERT_EQ(run(), -1) << errors();
  KeySchedule expected = expected_schedule("abcdefgh");
  EXPECT_EQ(std::memcmp(&schedule, &expected, sizeof schedule), 0);
  const std::string differ = "\rTwo strings differ, try again...\n";
  std::string out = errors();
  std::size_t first = out.find(differ);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching from one past the first hit finds the second complaint, not the same one again.
  EXPECT_NE(out.find(differ, first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("\renter key or pass-phrase=>"), std::string::npos);
  EXPECT_NE(out.find("\r   re-enter (to confirm)=>"), std::string::npos);
}

struct DialogueCase {
  const char* name;
  std::string input;
  bool clear_echo;
  const char* message;
};

void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

class DialogueFailure : public KeySetUp, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(DialogueFailure, StopsWithItsLine) {
  const DialogueCase& c = GetParam();
  // With echo_char at -1 the end of input counts as an empty entry and gives the null-key line,
  // where a masked entry reports a console error.
  if (c.clear_echo) options.echo_char = -1;
  fake::set_input(c.input);
  ASSERT_EQ(run(), 1) << c.input;
  std::string out = errors();
  EXPECT_EQ(out.substr(out.size() - std::strlen(c.message)), c.message) << out;
  EXPECT_TRUE(all_zero(options.key_text, sizeof options.key_text)) << c.input;
}

// Lengths of 7, 17 and 31. Typed text of 17 characters is too long for a key and is judged as a
// pass-phrase, so its error names the 32-character minimum.
const std::string key_one_short(min_key_length - 1, 'a');
const std::string key_one_over(max_key_length + 1, 'a');
const std::string pass_phrase_one_short(min_pass_phrase_length - 1, 'a');

INSTANTIATE_TEST_SUITE_P(
    KeySetUp, DialogueFailure,
    ::testing::Values(
        DialogueCase{"EndOfInputFirst", "", false,
                     "quillane(365) error: Error reading console, quitting\n"},
        DialogueCase{"EndOfInputAtTheConfirmation", "abcdefgh\n", false,
                     "quillane(381) error: Error reading console, quitting\n"},
        DialogueCase{"ClearEchoEndOfInputFirst", "", true,
                     "quillane(372) error: Null key or pass-phrase, quitting\n"},
        DialogueCase{"ClearEchoEndOfInputAtTheConfirmation", "abcdefgh\n", true,
                     "quillane(388) error: Null key or pass-phrase, quitting\n"},
        DialogueCase{"EmptyFirstEntry", "\n", false,
                     "quillane(372) error: Null key or pass-phrase, quitting\n"},
        DialogueCase{"QuotesOnlyFirstEntry", "\"\"\n", false,
                     "quillane(372) error: Null key or pass-phrase, quitting\n"},
        DialogueCase{"EmptyConfirmation", "abcdefgh\n\n", false,
                     "quillane(388) error: Null key or pass-phrase, quitting\n"},
        DialogueCase{"FiveCharacters", "abcde\nabcde\n", false,
                     "quillane(397) error: Key must be at least 8 characters long\n"},
        DialogueCase{"KeyOneShort", key_one_short + "\n" + key_one_short + "\n", false,
                     "quillane(397) error: Key must be at least 8 characters long\n"},
        DialogueCase{"KeyOneOver", key_one_over + "\n" + key_one_over + "\n", false,
                     "quillane(403) error: Pass-phrase must be at least 32 characters long\n"},
        DialogueCase{"PassPhraseOneShort",
                     pass_phrase_one_short + "\n" + pass_phrase_one_short + "\n", false,
                     "quillane(403) error: Pass-phrase must be at least 32 characters long\n"}),
    CaseName());

struct TextCase {
  const char* name;
  std::string text;
  bool pass_phrase;
  int status;
  const char* message;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class CommandLineText : public KeySetUp, public ::testing::WithParamInterface<TextCase> {};

TEST_P(CommandLineText, IsTakenOrRefusedByLength) {
  const TextCase& c = GetParam();
  // No terminator is copied: the text ends at the zero bytes that the fixture's fresh options hold
  // after it.
  std::memcpy(options.key_text, c.text.data(), c.text.size());
  options.is_pass_phrase = c.pass_phrase;
  ASSERT_EQ(run(), c.status) << c.text;
  std::string out = errors();
  if (c.status == 1) {
    EXPECT_EQ(out.substr(out.size() - std::strlen(c.message)), c.message) << out;
  } else {
    KeySchedule expected = c.pass_phrase ? pass_phrase_schedule(c.text) : expected_schedule(c.text);
    EXPECT_EQ(std::memcmp(&schedule, &expected, sizeof schedule), 0);
  }
  EXPECT_TRUE(all_zero(options.key_text, sizeof options.key_text)) << c.text;
}

// Here the flag decides, not the length: 8 characters marked as a pass-phrase are refused instead
// of becoming a key, and 17 marked as a key give the length error instead of the pass-phrase line.
INSTANTIATE_TEST_SUITE_P(
    KeySetUp, CommandLineText,
    ::testing::Values(
        TextCase{"PassPhraseOneShort", std::string(min_pass_phrase_length - 1, 'p'), true, 1,
                 "quillane(421) error: Pass-phrase must be at least 32 characters long\n"},
        TextCase{"PassPhraseOfAKeysLength", std::string(min_key_length, 'p'), true, 1,
                 "quillane(421) error: Pass-phrase must be at least 32 characters long\n"},
        TextCase{"KeyOneShort", std::string(min_key_length - 1, 'k'), false, 1,
                 "quillane(425) error: Key must be at least 8 characters long\n"},
        TextCase{"KeyOneOver", std::string(max_key_length + 1, 'k'), false, 1,
                 "quillane(444) error: Unexpected key length error 17\n"},
        TextCase{"ShortestKey", std::string(min_key_length, 'k'), false, -1, ""},
        TextCase{"LongestKey", std::string(max_key_length, 'k'), false, -1, ""},
        TextCase{"ShortestPassPhrase", std::string(min_pass_phrase_length, 'p'), true, -1, ""},
        TextCase{"PassPhraseAtTheLimit", std::string(key_text_limit, 'p'), true, -1, ""}),
    CaseName());

TEST_F(KeySetUp, SamplesAfterEachEntryAndAfterTheLengthCheckWhenEncrypting) {
  fake::moving_clock(1);
  options.mode = RunMode::encrypt;
  fake::set_input("abcdefgh\nabcdefgX\nabcdefgh\nabcdefgh\n");
  ASSERT_EQ(run(), -1) << errors();
  // The fill starts at 6; the pair that differs adds 2, the pair that matches 2 more, and the
  // passed length check 1, which makes 11.
  EXPECT_EQ(entropy_pool.fill, 6 + 2 + 2 + 1);
}

TEST_F(KeySetUp, TheScheduleIsRegisteredForTheFatalExit) {
  fake::set_input("abcdefgh\nabcdefgh\n");
  ASSERT_EQ(run(), -1);
  // Without a non-zero schedule here, the zero check after the fatal exit would prove nothing.
  ASSERT_FALSE(all_zero(&schedule, sizeof schedule));
  EXPECT_EQ(FAKE_RUN(fatal(error_interrupted)), 1);
  EXPECT_TRUE(all_zero(&schedule, sizeof schedule));
}

}  // namespace
