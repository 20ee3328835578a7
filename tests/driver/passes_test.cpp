/*
 * Runs whole encryptions and decryptions against a fake file system, console and clock, and checks
 * the exit status, the messages, the files left behind and the log of file events. Passes::run
 * prepares options, key and entropy for one pass; files and faults are put in place before it, and
 * ciphertext to decrypt is made by an earlier encrypting run. StartUp goes through driver_main
 * with a command line instead. The tests on several threads take the one-thread run as their
 * reference, and PassProgress does the same with a run whose messages go to no terminal.
 */
#include "driver/passes.h"

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/blowfish.h"
#include "driver/driver.h"
#include "driver/in_place.h"
#include "driver/pipeline.h"
#include "driver_fixture.h"
#include "io/block_sink.h"
#include "io/block_source.h"
#include "io/progress.h"

namespace {

// Eight characters, the length that run passes to blowfish_init. Encrypting and decrypting runs
// share it, so that one can read what the other wrote.
const char* const key = "abcdefgh";

// What the option adjustments of a table's current case set (the adjustment is a
// plain function, with no capture).
bool current_case_overlay = false;
bool current_case_screen = false;

// Byte i is (7 * i + 3) % 251, so the text starts 3, 10, 17. It repeats after 251 bytes, a prime,
// so blocks or chunks that are swapped, lost or doubled do not line up with the repetition and
// show in a comparison. Zero bytes occur too, the first at index 143 (1004 = 4 * 251), so the data
// is not text that a string function could handle.
std::string pattern(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 7 + 3) % 251);
  return text;
}

class Passes : public DriverTest {
 protected:
  // start_fresh_run calls SetUp virtually and therefore comes through here as well. The clock then
  // starts over too, which is what gives two fresh runs the same samples and the same vector.
  void SetUp() override {
    DriverTest::SetUp();
    fake::moving_clock(3);
  }

  // Runs one pass the way the driver would after the command line and the key.
  int run(RunMode mode, const char* source, const char* dest,
          void (*adjust)(RunOptions&) = nullptr) {
    // One test may run several passes. Scanners, options, key schedule, entropy fill and captured
    // messages are all set again here, so that a pass does not depend on the one before it; the
    // files stay, which lets a decryption read the output of an encryption.
    reset_scanners();
    set_defaults(options);
    options.mode = mode;
    options.source_name = source;
    options.dest_name = dest;
    options.page_lines = 25;
    // Comes after the defaults and the names, so that an adjustment can replace any of them, as
    // some tests do with page_lines or source_name.
    if (adjust != nullptr) adjust(options);
    blowfish_init(schedule, reinterpret_cast<const std::uint8_t*>(key), 8);
    entropy_pool.fill = 6;
    // From here on errors() holds the messages of this pass alone. A test that needs those of an
    // earlier pass has to copy them before it calls run again.
    fake::clear_output();
    // A pass ends the run itself, so success is exit status 0 here, unlike the key set-up, where a
    // normal return shows as -1.
    return FAKE_RUN(run_passes(options, schedule));
  }

  std::string errors() const { return fake::seen.message_output; }
  bool ends_with(const std::string& tail) const {
    std::string out = errors();
    // The size is compared first: with a tail longer than the output, the unsigned subtraction
    // below would wrap round.
    return out.size() >= tail.size() &&
           out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  }

  KeySchedule schedule{};
};

// Lengths around each boundary the passes meet: a block, and the source's chunk,
// which a batch of the passes never crosses.
std::vector<std::size_t> lengths_around_the_boundaries() {
  // A ciphertext begins with an 8-byte vector, so c - 8 bytes of plaintext fill exactly one chunk
  // once encrypted, while c bytes fill one chunk before it. Both are tried with their neighbours;
  // 2 * c + 17 crosses two chunk boundaries and ends in a block of one byte.
  const std::size_t c = block_source_chunk_bytes;
  return {0, 1, 7, 8, 9, 15, 16, 17, 40, c - 9, c - 8, c - 1, c, c + 1, c + 8, c + 9, 2 * c + 17};
}

TEST_F(Passes, EncryptThenDecryptEveryShortLengthAndLargeOnes) {
  for (std::size_t n : lengths_around_the_boundaries()) {
    std::string plain = pattern(n);
    fake::put_file("in", plain);
    ASSERT_EQ(run(RunMode::encrypt, "in", "enc"), 0) << n << errors();
    // An empty input is a success that leaves no output file, so there is nothing to decrypt and
    // the round trip stops here.
    if (n == 0) {
      EXPECT_FALSE(fake::file_exists("enc"));
      EXPECT_TRUE(ends_with(" done, 0 characters/bytes encrypted\n")) << errors();
      continue;
    }
    // Rounds up to whole blocks. The file is the vector, the blocks and a trailer of n % 8 bytes:
    // 9 bytes of text give 8 + 16 + 1 = 25, and 16 give 8 + 16 + 0 = 24.
    std::size_t blocks = (n + 7) / 8;
    ASSERT_EQ(fake::file_data("enc").size(), 8 + 8 * blocks + n % 8) << n;
    EXPECT_TRUE(ends_with(" done, " + std::to_string(n) + " characters/bytes encrypted\n"));
    EXPECT_NE(errors().find("Encrypting from in to enc\n"), std::string::npos);

    ASSERT_EQ(run(RunMode::decrypt, "enc", "dec"), 0) << n << errors();
    // Equality with the plaintext includes the length, so the padding of a short last block must
    // be gone again.
    EXPECT_EQ(fake::file_data("dec"), plain) << n;
    EXPECT_TRUE(ends_with(" done, " + std::to_string(n) + " characters/bytes decrypted\n"));
  }
}

TEST_F(Passes, InPlaceRoundTripsEveryLength) {
  for (std::size_t n : lengths_around_the_boundaries()) {
    std::string plain = pattern(n);
    fake::put_file("file", plain);
    // In place the source is also the output and the destination name is empty. The lambda
    // captures nothing, which is what lets it convert to the plain function pointer that run
    // takes.
    ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 0)
        << n << errors();
    // An empty file encrypted in place is gone afterwards, just as an empty input leaves no
    // separate output.
    if (n == 0) {
      EXPECT_FALSE(fake::file_exists("file"));
      continue;
    }
    ASSERT_EQ(fake::file_data("file").size(), 8 + 8 * ((n + 7) / 8) + n % 8) << n;
    // The file written in place has the ordinary format: a normal decryption into another file
    // reads it back.
    ASSERT_EQ(run(RunMode::decrypt, "file", "back"), 0) << n << errors();
    EXPECT_EQ(fake::file_data("back"), plain) << n;
  }
}

// The empty line ends the input and is not part of the text, so the decrypted file stops after the
// newline of the second line.
TEST_F(Passes, TypedTextIsEncryptedLineByLine) {
  fake::set_input("xyz\nsecond line\n\n");
  // With the keyboard as input, the source name is the name of the output file.
  ASSERT_EQ(run(RunMode::encrypt, "typed", "", [](RunOptions& o) { o.from_keyboard = true; }), 0)
      << errors();
  EXPECT_NE(errors().find("Enter plaintext. (Empty line ends input)\n"), std::string::npos);
  EXPECT_NE(errors().find("Encrypting from keyboard to typed\n"), std::string::npos);
  ASSERT_EQ(run(RunMode::decrypt, "typed", "plain"), 0) << errors();
  EXPECT_EQ(fake::file_data("plain"), "xyz\nsecond line\n");
}

// An empty line at once means no text at all: the run succeeds with a count of 0 and leaves no
// file under the name.
TEST_F(Passes, EmptyTypedTextLeavesNoFile) {
  fake::set_input("\n");
  ASSERT_EQ(run(RunMode::encrypt, "typed", "", [](RunOptions& o) { o.from_keyboard = true; }), 0);
  EXPECT_FALSE(fake::file_exists("typed"));
  EXPECT_TRUE(ends_with(" done, 0 characters/bytes encrypted\n")) << errors();
}

TEST_F(Passes, DecryptToTheScreenPagesWithCarriageReturns) {
  fake::put_file("in", "one\ntwo\n");
  ASSERT_EQ(run(RunMode::encrypt, "in", "enc"), 0);
  ASSERT_EQ(run(RunMode::decrypt, "enc", "", [](RunOptions& o) { o.to_screen = true; }), 0);
  // The newlines of the text reach the screen as carriage return and newline. The heading stands
  // directly before the text, and the ciphertext file is kept.
  EXPECT_NE(errors().find("Decrypting from enc to screen\none\r\ntwo\r\n"), std::string::npos)
      << errors();
  EXPECT_TRUE(fake::file_exists("enc"));
}

// On a terminal without -l (or one that gives the default) a page is as high as
// the terminal; a length given stays, and so does a pipe's 25.
TEST_F(Passes, ThePageFitsTheTerminalUnlessALengthWasGiven) {
  std::string plain;
  // Thirty lines are more than a page of either height, so every case comes to a first prompt.
  for (int i = 1; i <= 30; ++i) plain += "line " + std::to_string(i) + "\n";
  fake::put_file("in", plain);
  ASSERT_EQ(run(RunMode::encrypt, "in", "enc"), 0);
  struct Case {
    bool terminal;
    bool fits_screen;
    const char* before_first_prompt;
  } cases[] = {
      {true, true, "line 9\r\n-- More --\r"},
      {true, false, "line 24\r\n-- More --\r"},
      {false, true, "line 24\r\n-- More --\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.terminal << c.fits_screen);
    fake::set_message_terminal(c.terminal);
    fake::set_message_terminal_size(10, 80);
    // Answers for the prompts, more of them than 30 lines can need: pages of 9 lines stop 3 times.
    fake::set_input("kkkkkkkk");
    // A static can be used in the lambda without being captured. It is assigned separately in each
    // round because an initialiser on a static would take effect in the first round alone.
    static bool fits;
    fits = c.fits_screen;
    ASSERT_EQ(run(RunMode::decrypt, "enc", "",
                  [](RunOptions& o) {
                    o.to_screen = true;
                    o.page_fits_screen = fits;
                  }),
              0);
    const std::size_t prompt = errors().find("-- More --");
    ASSERT_NE(prompt, std::string::npos) << errors();
    EXPECT_EQ(errors().find(c.before_first_prompt),
              prompt - std::strlen(c.before_first_prompt) + std::strlen("-- More --\r"))
        << errors();
  }
}

// A character may straddle two blocks, or be cut short by the end of the text.
TEST_F(Passes, TheScreenShowsCharactersAcrossBlocksAndWhatIsLeftAtTheEnd) {
  // The 8-byte blocks split the first two-byte character: c3 is the last byte of block one and a9
  // the first of block two. Block two ends with c2 9b, which encodes a control character, and the
  // last three bytes end with e2 82, the start of a three-byte character that is never completed.
  // Together that is 19 bytes.
  fake::put_file("in", "1234567\xc3\xa9-\xe4\xb8\xad-\xc2\x9b-\xe2\x82");
  ASSERT_EQ(run(RunMode::encrypt, "in", "enc"), 0);
  fake::set_message_terminal(true);
  ASSERT_EQ(run(RunMode::decrypt, "enc", "", [](RunOptions& o) { o.to_screen = true; }), 0);
  // Complete printable characters come through unchanged, across the block boundary too. The
  // control character and the unfinished one are shown as backslash escapes of their bytes.
  const std::string shown = "to screen\n1234567\xc3\xa9-\xe4\xb8\xad-\\xc2\\x9b-\\xe2\\x82";
  const std::size_t at = errors().find(shown);
  ASSERT_NE(at, std::string::npos) << errors();
  // The completion line follows at once: nothing more of the text.
  const std::string rest = errors().substr(at + shown.size());
  EXPECT_EQ(rest.find('\\'), std::string::npos) << errors();
  EXPECT_TRUE(ends_with(" done, 19 characters/bytes decrypted\n")) << errors();
}

// The vector takes 8 bytes. With 5 there is not even a vector, which is a read error; 8 hold the
// vector alone and 11 add less than a block, and both count as an empty text. No case leaves an
// output file.
TEST_F(Passes, ShortInputsToDecrypt) {
  struct Case {
    std::size_t length;
    int status;
    const char* tail;
  } cases[] = {
      {5, 1, "quillane(533) error: Error reading from short\n"},
      {8, 0, " done, 0 characters/bytes decrypted\n"},
      {11, 0, " done, 0 characters/bytes decrypted\n"},
  };
  for (const auto& c : cases) {
    fake::put_file("short", pattern(c.length));
    ASSERT_EQ(run(RunMode::decrypt, "short", "out"), c.status) << c.length;
    EXPECT_TRUE(ends_with(c.tail)) << errors();
    EXPECT_FALSE(fake::file_exists("out")) << c.length;
  }
}

struct WriteFault {
  const char* name;
  RunMode mode;
  std::size_t plain_length;
  // The number of bytes the output takes; a write that goes past this offset fails.
  std::int64_t limit;
  const char* message;
};

void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }

class WriteFailures : public Passes, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFailures, StopWithTheLineOfWhatWasLost) {
  const WriteFault& c = GetParam();
  std::string plain = pattern(c.plain_length);
  // A decryption first needs a ciphertext. It is written to the name in before the fault is set,
  // and the fault is tied to the name out, so the preparation itself runs undisturbed.
  if (c.mode == RunMode::encrypt) {
    fake::put_file("in", plain);
  } else {
    fake::put_file("p", plain);
    ASSERT_EQ(run(RunMode::encrypt, "p", "in"), 0);
  }
  const std::string input = fake::file_data("in");
  fake::fail_writes_beyond("out", c.limit);
  ASSERT_EQ(run(c.mode, "in", "out"), 1) << c.message;
  // Every later write fails too, the rub-out's overwrite among them, as on a full
  // copy-on-write disk: the warning says so.
  EXPECT_TRUE(
      ends_with(std::string(c.message) + "Warning: Unable to rub out incomplete output file out\n"))
      << errors();
  // A failed run must not claim completion, not even before the error line.
  EXPECT_EQ(errors().find(" done, "), std::string::npos);
  EXPECT_FALSE(fake::file_exists("out")) << c.message;
  // The input is read, never written.
  EXPECT_TRUE(fake::file_data("in") == input) << c.message;
}

// The limits follow from the layout. An encryption of 16 bytes is 24 long, so 20 falls in its last
// block; one of 17 has its blocks up to offset 32, where the one-byte trailer starts. Decrypted
// output has no vector: with 21 bytes, offset 20 is the fifth byte of the short last block, and
// with 24 it lies in the last whole one. The error number tells which of these writes failed.
INSTANTIATE_TEST_SUITE_P(
    Passes, WriteFailures,
    ::testing::Values(WriteFault{"EncryptInTheVector", RunMode::encrypt, 100, 4,
                                 "quillane(506) error: Error writing to out\n"},
                      WriteFault{"EncryptInTheBlocks", RunMode::encrypt, 300000, 100000,
                                 "quillane(516) error: Error writing to out\n"},
                      WriteFault{"EncryptInTheLastWholeBlock", RunMode::encrypt, 16, 20,
                                 "quillane(516) error: Error writing to out\n"},
                      WriteFault{"EncryptInTheTrailer", RunMode::encrypt, 17, 8 + 24 + 0,
                                 "quillane(522) error: Error writing to out\n"},
                      WriteFault{"DecryptInTheBlocks", RunMode::decrypt, 300000, 100000,
                                 "quillane(540) error: Error writing to out\n"},
                      WriteFault{"DecryptInTheShortLastBlock", RunMode::decrypt, 21, 20,
                                 "quillane(540) error: Error writing to out\n"},
                      WriteFault{"DecryptInTheLastWholeBlock", RunMode::decrypt, 24, 20,
                                 "quillane(555) error: Error writing to out\n"}),
    CaseName());

// Output lost in a buffer shows only at a flush; each flush point reports the
// line of what it was writing.
struct FlushFault {
  const char* name;
  RunMode mode;
  std::size_t plain_length;
  int failing_flush;  // 1 = the first flush of the output
  const char* message;
};

void PrintTo(const FlushFault& c, std::ostream* os) { *os << c.name; }

class WriteLostAtAFlush : public Passes, public ::testing::WithParamInterface<FlushFault> {};

// Unlike a write fault, the failure is tied to the count of flushes on the output, so it shows
// where the pass flushes and not where the data was handed over.
TEST_P(WriteLostAtAFlush, StopsWithTheLineOfThatPoint) {
  const FlushFault& c = GetParam();
  if (c.mode == RunMode::encrypt) {
    fake::put_file("in", pattern(c.plain_length));
  } else {
    fake::put_file("p", pattern(c.plain_length));
    ASSERT_EQ(run(RunMode::encrypt, "p", "in"), 0);
  }
  // Set after the preparing encryption, so that the flushes are counted for the pass under test.
  fake::fail_flush("out", c.failing_flush);
  ASSERT_EQ(run(c.mode, "in", "out"), 1);
  EXPECT_TRUE(ends_with(c.message)) << errors();
  EXPECT_EQ(errors().find(" done, "), std::string::npos);
  EXPECT_FALSE(fake::file_exists("out"));
}

// An encryption flushes after the vector, again after the blocks, and a third time if there is a
// trailer: 16 bytes of text have two flushes, 17 have three. A decryption has its flush at the
// end, where the error number still depends on whether the text ended on a whole block (16) or in
// a short one (17).
INSTANTIATE_TEST_SUITE_P(
    Passes, WriteLostAtAFlush,
    ::testing::Values(FlushFault{"EncryptTheVector", RunMode::encrypt, 16, 1,
                                 "quillane(506) error: Error writing to out\n"},
                      FlushFault{"EncryptTheEnd", RunMode::encrypt, 16, 2,
                                 "quillane(516) error: Error writing to out\n"},
                      FlushFault{"EncryptTheShortBlock", RunMode::encrypt, 17, 2,
                                 "quillane(516) error: Error writing to out\n"},
                      FlushFault{"EncryptTheTrailer", RunMode::encrypt, 17, 3,
                                 "quillane(522) error: Error writing to out\n"},
                      FlushFault{"DecryptEndingOnABlock", RunMode::decrypt, 16, 1,
                                 "quillane(555) error: Error writing to out\n"},
                      FlushFault{"DecryptEndingShort", RunMode::decrypt, 17, 1,
                                 "quillane(540) error: Error writing to out\n"}),
    CaseName());

// The tests that run once in each mode.
class EachMode : public Passes, public ::testing::WithParamInterface<RunMode> {};

// Gives the two instances readable names; googletest accepts just letters, digits and underscores
// in them.
struct ModeName {
  std::string operator()(const ::testing::TestParamInfo<RunMode>& param_info) const {
    return param_info.param == RunMode::encrypt ? "Encrypt" : "Decrypt";
  }
};

INSTANTIATE_TEST_SUITE_P(Passes, EachMode, ::testing::Values(RunMode::encrypt, RunMode::decrypt),
                         ModeName());

TEST_P(EachMode, AnInputThatCannotBeReadToItsEndIsAnError) {
  const RunMode mode = GetParam();
  if (mode == RunMode::encrypt) {
    fake::put_file("in", pattern(300000));
  } else {
    fake::put_file("p", pattern(300000));
    ASSERT_EQ(run(RunMode::encrypt, "p", "in"), 0);
  }
  // Half of the 300000 bytes can be read. By then output has been written, and it has to be
  // removed again, since a part of a text must not pass for the whole.
  fake::fail_reads_beyond("in", 150000);
  ASSERT_EQ(run(mode, "in", "out"), 1);
  EXPECT_TRUE(ends_with("quillane(536) error: Error reading from in\n")) << errors();
  EXPECT_EQ(errors().find(" done, "), std::string::npos);
  EXPECT_FALSE(fake::file_exists("out"));
}

// A close that fails may have lost what was still buffered: the output is rubbed
// out. (In place the file is put back instead: InPlaceFailuresPutTheFileBack.)
struct CloseFault {
  const char* name;
  const char* source;
  const char* dest;
  bool overlay;
  // The file whose close fails, which need not be the one written.
  const char* closing;
  // A null pointer means that the run must succeed in spite of the failed close.
  const char* message;
};

void PrintTo(const CloseFault& c, std::ostream* os) { *os << c.name; }

class FailedClose : public Passes, public ::testing::WithParamInterface<CloseFault> {};

TEST_P(FailedClose, IsAnErrorAndRubsOut) {
  const CloseFault& c = GetParam();
  fake::put_file(c.source, pattern(30));
  fake::fail_close(c.closing);
  const int status =
      c.overlay ? run(RunMode::encrypt, c.source, c.dest, [](RunOptions& o) { o.overlay = true; })
                : run(RunMode::encrypt, c.source, c.dest);
  // The file that must be complete or gone: the source itself when the pass works in place, the
  // destination otherwise.
  const std::string written = c.overlay ? c.source : c.dest;
  if (c.message == nullptr) {
    EXPECT_EQ(status, 0) << errors();
    // The 30 bytes take four blocks and leave a trailer of 6, so a complete output has 8 + 32 + 6
    // = 46 bytes.
    EXPECT_EQ(fake::file_data(written).size(), 8 + 32 + 30 % 8);
    return;
  }
  ASSERT_EQ(status, 1);
  EXPECT_TRUE(ends_with(c.message)) << errors();
  EXPECT_EQ(errors().find(" done, "), std::string::npos);
  EXPECT_FALSE(fake::file_exists(written));
}

INSTANTIATE_TEST_SUITE_P(
    Passes, FailedClose,
    ::testing::Values(CloseFault{"OfTheOutput", "in", "out", false, "out",
                                 "quillane(562) error: Error writing to out\n"},
                      // the input's close is no error
                      CloseFault{"OfTheInputIsNoError", "in", "out", false, "in", nullptr}),
    CaseName());

// Failures before the vector reaches the file: the user's file stays as it was.
struct EarlyInPlaceFault {
  const char* name;
  // Sets up the failure. It is called when the file is already there and before the pass starts.
  void (*fault)();
  const char* message;
};

void PrintTo(const EarlyInPlaceFault& c, std::ostream* os) { *os << c.name; }

class InPlaceFailuresBeforeTheVector : public Passes,
                                       public ::testing::WithParamInterface<EarlyInPlaceFault> {};

TEST_P(InPlaceFailuresBeforeTheVector, LeaveTheFileAsItWas) {
  const EarlyInPlaceFault& c = GetParam();
  std::string plain = pattern(29);
  fake::put_file("file", plain);
  c.fault();
  ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 1);
  // The messages must end with the error line itself: nothing was written, so there is no line
  // about putting the file back.
  EXPECT_TRUE(ends_with(c.message)) << errors();
  EXPECT_EQ(fake::file_data("file"), plain) << c.message;
}

// The two ways to fail while the file is still whole: the room for the growth is refused, or the
// write of the vector fails at offset 0, before a single byte is changed.
INSTANTIATE_TEST_SUITE_P(
    Passes, InPlaceFailuresBeforeTheVector,
    ::testing::Values(EarlyInPlaceFault{"NoRoom",
                                        [] { fake::reserve_answer(platform::Reserve::no_room); },
                                        "quillane(476) error: No room to encrypt file in place\n"},
                      EarlyInPlaceFault{"TheVectorsWrite",
                                        [] { fake::fail_writes_beyond("file", 0); },
                                        "quillane(506) error: Error writing to file\n"}),
    CaseName());

// The ways back of an encryption in place: a clone where overwriting may take new
// blocks, the encrypted part decrypted back where it does not.
enum class WayBack { decrypt, clone };

// The third argument says whether overwriting takes new blocks. The free space, 2 to the power of
// 40 bytes, is far beyond what the files here need, so that a lack of room cannot decide the
// outcome.
void set_way_back(WayBack way) {
  // Room enough for any way; copy on write asks for a clone.
  fake::set_room(4096, std::int64_t{1} << 40, way == WayBack::clone);
}

// Looks through the whole log, not from a mark, so the answer covers everything logged since the
// fixture's set-up. For clone events the data names the step, such as back or drop.
bool log_has(fake::Event::Kind kind, const std::string& data) {
  for (const fake::Event& e : fake::seen.file_log) {
    if (e.kind == kind && e.data == data) return true;
  }
  return false;
}

// A failure at any point after the first write puts the file back byte for byte:
// writes that fail part way through the vector, inside a chunk, at a chunk's
// first byte, in the last whole block, the short last block and the trailer
// (each only that once: the way back's writes go through), a read that fails,
// and the close. Each case on both ways back.
struct PutBackCase {
  const char* name;
  std::size_t length;
  std::int64_t write_limit;  // -1: none
  std::int64_t read_limit;   // -1: none
  bool close_fails;
  const char* message;
};

void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }

// Past two chunk boundaries, ending in a short block.
constexpr std::size_t big_file_bytes = 2 * block_source_chunk_bytes + 17;

// The offsets follow from 29 bytes being three blocks and 5 more: encrypted, the vector ends at 8,
// the whole blocks at 32, the padded block at 40 and the trailer at 45. So 8 + 24 + 2 lies in the
// padded block and 8 + 32 + 2 in the trailer. With 24 bytes, 8 + 16 + 3 lies in the third and last
// block. The error numbers are those of the same faults with a separate output.
const PutBackCase put_back_cases[] = {
    {"VectorPartOfIt", 29, 5, -1, false, "quillane(506) error: Error writing to file\n"},
    {"InsideTheFirstChunk", big_file_bytes, 100003, -1, false,
     "quillane(516) error: Error writing to file\n"},
    {"AChunksFirstByte", big_file_bytes, static_cast<std::int64_t>(block_source_chunk_bytes), -1,
     false, "quillane(516) error: Error writing to file\n"},
    {"TheLastWholeBlock", 24, 8 + 16 + 3, -1, false,
     "quillane(516) error: Error writing to file\n"},
    {"TheShortLastBlock", 29, 8 + 24 + 2, -1, false,
     "quillane(516) error: Error writing to file\n"},
    {"TheTrailer", 29, 8 + 32 + 2, -1, false, "quillane(522) error: Error writing to file\n"},
    {"AReadInTheSecondChunk", big_file_bytes, -1,
     static_cast<std::int64_t>(block_source_chunk_bytes) + 100, false,
     "quillane(536) error: Error reading from file\n"},
    {"AReadAtTheStart", 29, -1, 0, false, "quillane(536) error: Error reading from file\n"},
    {"TheClose", big_file_bytes, -1, -1, true, "quillane(562) error: Error writing to file\n"},
    {"TheCloseShortFile", 29, -1, -1, true, "quillane(562) error: Error writing to file\n"},
};

class InPlaceFailures : public Passes,
                        public ::testing::WithParamInterface<std::tuple<WayBack, PutBackCase>> {};

TEST_P(InPlaceFailures, PutTheFileBackAsItWas) {
  const auto& [way, k] = GetParam();
  const std::string plain = pattern(k.length);
  fake::put_file("file", plain);
  set_way_back(way);
  // The last argument limits the fault to one failure. The way back writes to the same offsets and
  // has to get through.
  if (k.write_limit >= 0) fake::fail_writes_beyond("file", k.write_limit, false);
  if (k.read_limit >= 0) fake::fail_reads_beyond("file", k.read_limit);
  if (k.close_fails) fake::fail_close("file");
  ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 1);
  // A read at the start fails before anything is written: nothing to put back.
  const std::string back = k.read_limit == 0 ? "" : "file put back as it was\n";
  EXPECT_TRUE(ends_with(std::string(k.message) + back)) << errors();
  EXPECT_EQ(errors().find(" done, "), std::string::npos);
  ASSERT_TRUE(fake::file_exists("file"));
  EXPECT_TRUE(fake::file_data("file") == plain) << "the file is not as it was";
  // The clone is used when it is the way back and something had been written. In the other cases
  // no such step may be logged, which also shows that the decrypting way did its own work.
  EXPECT_EQ(log_has(fake::Event::clone, "back"), way == WayBack::clone && !back.empty());
  // The comparison above could not tell a file that was removed and written anew from one repaired
  // in place; the log can.
  EXPECT_FALSE(log_has(fake::Event::remove, "file"));
}

// "TheTrailerByTheClone", "TheTrailerByDecrypting" ...
struct PutBackName {
  std::string operator()(
      const ::testing::TestParamInfo<std::tuple<WayBack, PutBackCase>>& param_info) const {
    const auto& [way, k] = param_info.param;
    // Both ways run the same table, so the case name alone would occur twice, and googletest wants
    // unique names.
    return std::string(k.name) + (way == WayBack::clone ? "ByTheClone" : "ByDecrypting");
  }
};

INSTANTIATE_TEST_SUITE_P(Passes, InPlaceFailures,
                         ::testing::Combine(::testing::Values(WayBack::decrypt, WayBack::clone),
                                            ::testing::ValuesIn(put_back_cases)),
                         PutBackName());

// When the way back cannot write either (a disk that takes no more writes), the
// file is kept and the messages say what it holds: decrypting its first bytes
// gives the file's first bytes, a few bytes are lost, the rest is as it was. Each
// statement is checked against the file.
struct NothingBackCase {
  const char* name;
  std::size_t length;
  // The offset from which no write succeeds, neither the encryption's nor those of the way back.
  std::int64_t limit;
  const char* message;
};

void PrintTo(const NothingBackCase& c, std::ostream* os) { *os << c.name; }

class InPlaceWhereNothingCanBeWrittenBack : public Passes,
                                            public ::testing::WithParamInterface<NothingBackCase> {
};

TEST_P(InPlaceWhereNothingCanBeWrittenBack, TheMessageSaysWhatHolds) {
  const NothingBackCase& k = GetParam();
  const std::string plain = pattern(k.length);
  fake::put_file("file", plain);
  set_way_back(WayBack::decrypt);
  // Without the argument for a single failure the fault stays, so the way back meets it too.
  fake::fail_writes_beyond("file", k.limit);
  ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 1);
  const std::string out = errors();
  const std::string head = std::string(k.message) + "Warning: Unable to put file back as it was\n";
  ASSERT_NE(out.find(head), std::string::npos) << out;
  ASSERT_TRUE(fake::file_exists("file"));
  const std::string left = fake::file_data("file");
  // A start of -1 marks a range that the messages do not mention, and a prefix of 0 means that
  // nothing can be decrypted. The checks below depend on telling these from real offsets.
  long long prefix = 0, decrypted = 0, lost_from = -1, lost_to = -1, same_from = -1, same_to = -1;
  const char* rest = out.c_str() + out.find(head) + head.size();
  // Each of the three statements may be absent, but they come in this order. sscanf gives 2 when
  // both numbers were read, and then rest moves on to the next line; otherwise it stays for the
  // next pattern. What remains at the end must be empty, so an unexpected line fails the test.
  if (std::sscanf(rest, "Decrypted, its first %lld bytes give its first %lld\n", &prefix,
                  &decrypted) == 2) {
    rest = std::strchr(rest, '\n') + 1;
  }
  if (std::sscanf(rest, "Bytes %lld to %lld of it are lost\n", &lost_from, &lost_to) == 2) {
    rest = std::strchr(rest, '\n') + 1;
  }
  if (std::sscanf(rest, "Bytes %lld to %lld of it are as they were\n", &same_from, &same_to) == 2) {
    rest = std::strchr(rest, '\n') + 1;
  }
  EXPECT_STREQ(rest, "") << out;
  // Every byte of the file is accounted for, in order, and at most 15 are lost.
  const long long size = static_cast<long long>(k.length);
  // Where the untouched part starts. Without such a part it is the end of the file, so that the
  // sums below hold in both cases.
  const long long intact = same_from >= 0 ? same_from : size;
  if (lost_from >= 0) {
    // The lost range has to begin right where the decryptable text ends and stop right before the
    // untouched part. With no lost range the two parts must touch.
    EXPECT_EQ(lost_from, decrypted);
    EXPECT_EQ(lost_to + 1, intact);
  } else {
    EXPECT_EQ(decrypted, intact);
  }
  EXPECT_LE(intact - decrypted, 15);
  if (same_from >= 0) {
    EXPECT_EQ(same_to, size - 1);
    // The comparison runs to the end of the file, so it also proves that the file has its old
    // length and no leftover of the growth.
    EXPECT_TRUE(left.compare(static_cast<std::size_t>(same_from), std::string::npos,
                             plain.substr(static_cast<std::size_t>(same_from))) == 0);
  }
  if (prefix > 0) {
    // The stated number of bytes is cut out as a file of its own. That it decrypts with status 0
    // and begins with the promised text is the proof that a user could follow the message.
    fake::put_file("part", left.substr(0, static_cast<std::size_t>(prefix)));
    ASSERT_EQ(run(RunMode::decrypt, "part", "plain"), 0) << errors();
    EXPECT_TRUE(fake::file_data("plain").substr(0, static_cast<std::size_t>(decrypted)) ==
                plain.substr(0, static_cast<std::size_t>(decrypted)));
  }
}

// A limit of 8 lets the vector through and stops the first block; 5 stops inside the vector. The
// two short files stop in the padded last block, at 34, and in the trailer, at 42.
INSTANTIATE_TEST_SUITE_P(
    Passes, InPlaceWhereNothingCanBeWrittenBack,
    ::testing::Values(NothingBackCase{"InsideTheFirstChunk", big_file_bytes, 100003,
                                      "quillane(516) error: Error writing to file\n"},
                      NothingBackCase{"AtAChunksFirstByte", big_file_bytes,
                                      static_cast<std::int64_t>(block_source_chunk_bytes),
                                      "quillane(516) error: Error writing to file\n"},
                      NothingBackCase{"AtTheFirstBlock", big_file_bytes, 8,
                                      "quillane(516) error: Error writing to file\n"},
                      NothingBackCase{"InTheVector", big_file_bytes, 5,
                                      "quillane(506) error: Error writing to file\n"},
                      NothingBackCase{"InTheShortLastBlock", 29, 8 + 24 + 2,
                                      "quillane(516) error: Error writing to file\n"},
                      NothingBackCase{"InTheTrailer", 29, 8 + 32 + 2,
                                      "quillane(522) error: Error writing to file\n"}),
    CaseName());

// Where the clone cannot be put back, it is given a name beside the file.
TEST_F(Passes, InPlaceAClonePutBackInVainIsKeptByName) {
  const std::string plain = pattern(100000);
  fake::put_file("file", plain);
  set_way_back(WayBack::clone);
  // Two faults are needed: this one starts the way back, the next one makes the clone fail as a
  // way back. The original text must then be found complete under the second name, while the
  // half-encrypted file keeps its own.
  fake::fail_writes_beyond("file", 50000);
  fake::fail_clone_back();
  ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 1);
  EXPECT_TRUE(
      ends_with("quillane(516) error: Error writing to file\n"
                "Warning: Unable to put file back as it was\n"
                "It is kept as it was in file.orig\n"))
      << errors();
  EXPECT_TRUE(fake::file_data("file.orig") == plain);
  EXPECT_TRUE(fake::file_exists("file"));
}

// Where overwriting may take new blocks, a clone is kept, and the free space must
// hold the whole file; without a clone the way back takes the blocks again, so the
// free space must hold it twice. Both are asked before the first write.
constexpr std::int64_t disk_block = 4096;

// The blocks that n bytes take once encrypted.
constexpr std::int64_t grown_blocks(std::int64_t n) {
  // The vector adds 8 bytes. If n is no multiple of 8, padding and trailer together add another 8:
  // with a remainder of 5 they are 3 and 5. Adding disk_block - 1 before dividing rounds up to
  // whole blocks, so 10 blocks of text plus 8 bytes give 11.
  return (n + (n % 8 != 0 ? 16 : 8) + disk_block - 1) / disk_block;
}

struct CloneRoomCase {
  const char* name;
  bool clones;
  std::int64_t free_blocks;
  bool done;
};

void PrintTo(const CloneRoomCase& c, std::ostream* os) { *os << c.name; }

class InPlaceOnCopyOnWrite : public Passes, public ::testing::WithParamInterface<CloneRoomCase> {};

TEST_P(InPlaceOnCopyOnWrite, WithoutACloneNeedsRoomTwice) {
  const CloneRoomCase& k = GetParam();
  constexpr std::int64_t b = disk_block;
  const std::int64_t size = 10 * b;
  const std::string plain = pattern(static_cast<std::size_t>(size));
  fake::put_file("file", plain);
  // Overwriting takes new blocks in all these cases; what varies is the free space and whether the
  // system can make a clone.
  fake::set_room(b, k.free_blocks * b, true);
  fake::set_clones(k.clones);
  const int status = run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; });
  if (k.done) {
    EXPECT_EQ(status, 0) << errors();
    // The size is a multiple of 8, so the growth is the vector alone.
    EXPECT_EQ(fake::file_data("file").size(), static_cast<std::size_t>(size + 8));
    // The clone goes once the file is complete.
    EXPECT_EQ(log_has(fake::Event::clone, "drop"), k.clones);
  } else {
    EXPECT_EQ(status, 1);
    // A refusal must come before the first write, hence the comparison of the whole file with its
    // old content.
    EXPECT_TRUE(ends_with("quillane(476) error: No room to encrypt file in place\n")) << errors();
    EXPECT_TRUE(fake::file_data("file") == plain);
  }
}

std::vector<CloneRoomCase> clone_room_cases() {
  // Eleven blocks for the ten of the file. With a clone 11 plus the metadata allowance are enough;
  // without one it takes 22 plus the allowance, and a single block less is refused. The second
  // case has exactly the space that satisfied the first and shows that the missing clone makes the
  // difference.
  const std::int64_t whole = grown_blocks(10 * disk_block);  // the file with its vector
  constexpr std::int64_t meta = growth_metadata_blocks;
  return {
      {"ACloneInRoomForItOnce", true, whole + meta, true},
      {"NoCloneInRoomForItOnce", false, whole + meta, false},
      {"NoCloneInRoomForItTwiceLessABlock", false, 2 * whole + meta - 1, false},
      {"NoCloneInRoomForItTwice", false, 2 * whole + meta, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Passes, InPlaceOnCopyOnWrite, ::testing::ValuesIn(clone_room_cases()),
                         CaseName());

// Another program cuts or adds to the input while it is read: never "done". A new
// output is rubbed out; a file encrypted in place is left as it is, since the
// other program's bytes are in it too.
void cut_to_a_third(std::string& data) { data.resize(data.size() / 3); }
// Adds bytes at the end and leaves the existing ones alone, so the change shows in the length and
// not in what was read before.
void add_a_line(std::string& data) { data += "appended by another program\n"; }

struct ChangeCase {
  const char* name;
  RunMode mode;
  bool overlay;
  bool screen;
  std::int64_t at;  // the read that the change follows
  void (*change)(std::string&);
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class AFileChangedByAnotherProgram : public Passes,
                                     public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AFileChangedByAnotherProgram, DuringTheRunIsAnError) {
  const ChangeCase& k = GetParam();
  const std::size_t n = big_file_bytes;
  const std::string plain = pattern(n);
  fake::put_file("in", plain);
  // A decryption gets its ciphertext by an encryption whose result takes over the name in, so that
  // the rest of the test can use one name for both modes.
  if (k.mode == RunMode::decrypt) {
    ASSERT_EQ(run(RunMode::encrypt, "in", "enc"), 0);
    fake::rename_file("enc", "in");
    fatal_forget_output();  // that run's output, done
  }
  // Set after the preparation, since the preparing run reads a file of the same name and would
  // trigger the change itself.
  fake::change_when_read("in", k.at, k.change);
  // The lambda below cannot capture k, so the two flags travel through these variables.
  current_case_overlay = k.overlay;
  current_case_screen = k.screen;
  // A pass in place or to the screen has no destination; the other passes write to out.
  const int status = run(k.mode, "in", k.overlay || k.screen ? "" : "out", [](RunOptions& o) {
    o.overlay = current_case_overlay;
    o.to_screen = current_case_screen;
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors().find(" done, "), std::string::npos);
  if (k.overlay) {
    EXPECT_TRUE(ends_with("quillane(571) error: in changed during the pass, left as it is\n"))
        << errors();
    ASSERT_TRUE(fake::file_exists("in"));
    // The file is not put back: that would also overwrite what the other program did. It exists,
    // but no longer holds the original text.
    EXPECT_FALSE(fake::file_data("in") == plain);
  } else {
    EXPECT_TRUE(ends_with("quillane(570) error: in changed while it was being read\n")) << errors();
    EXPECT_FALSE(fake::file_exists("out"));
  }
}

// The offset at which the input has been read to its end. A change after that read does not show
// in the data any more, so it has to be noticed by looking at the file again.
constexpr auto after_the_last_read = static_cast<std::int64_t>(big_file_bytes);

INSTANTIATE_TEST_SUITE_P(
    Passes, AFileChangedByAnotherProgram,
    ::testing::Values(ChangeCase{"EncryptCut", RunMode::encrypt, false, false, 100, cut_to_a_third},
                      ChangeCase{"EncryptAddedToAfterTheLastRead", RunMode::encrypt, false, false,
                                 after_the_last_read, add_a_line},
                      ChangeCase{"DecryptCut", RunMode::decrypt, false, false, 100, cut_to_a_third},
                      ChangeCase{"DecryptAddedTo", RunMode::decrypt, false, false, 100, add_a_line},
                      ChangeCase{"ScreenCut", RunMode::decrypt, false, true, 100, cut_to_a_third},
                      ChangeCase{"InPlaceCut", RunMode::encrypt, true, false, 100, cut_to_a_third},
                      ChangeCase{"InPlaceAddedTo", RunMode::encrypt, true, false, 100, add_a_line},
                      ChangeCase{"InPlaceAddedToAfterTheLastRead", RunMode::encrypt, true, false,
                                 after_the_last_read, add_a_line}),
    CaseName());

struct ReserveCase {
  const char* name;
  std::int64_t size;
  // The answer the system gives to the request for more room.
  platform::Reserve reserve;
  // Whether overwriting takes new blocks, in which case a granted reservation does not settle the
  // question of room.
  bool copy_on_write;
  std::int64_t free_blocks;
  bool done;
};

void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

class InPlaceNeedsTheRoom : public Passes, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(InPlaceNeedsTheRoom, NoReservationHolds) {
  const ReserveCase& c = GetParam();
  constexpr std::int64_t b = disk_block;
  std::string plain = pattern(static_cast<std::size_t>(c.size));
  fake::put_file("file", plain);
  fake::reserve_answer(c.reserve);
  fake::set_room(b, c.free_blocks * b, c.copy_on_write);
  const int status = run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; });
  if (c.done) {
    EXPECT_EQ(status, 0) << errors();
    // The encrypted size again: 8 more bytes for a multiple of 8, otherwise 16.
    EXPECT_EQ(static_cast<std::int64_t>(fake::file_data("file").size()),
              c.size + (c.size % 8 != 0 ? 16 : 8));
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ends_with("quillane(476) error: No room to encrypt file in place\n")) << errors();
    EXPECT_EQ(fake::file_data("file"), plain);
  }
}

// A granted reservation needs no free space, and a refusal counts even with 1000 blocks free.
// Without reservations, 4088 bytes grow to 4096 and stay in their block, while 4081 grow to 4097
// and need one more, as 4096 do. On copy on write the whole grown file must fit, plus the
// allowance: 3 blocks of text need 4. One block less is refused, even though the reservation was
// granted.
std::vector<ReserveCase> reserve_cases() {
  constexpr std::int64_t b = disk_block;
  constexpr std::int64_t meta = growth_metadata_blocks;
  using R = platform::Reserve;
  return {
      {"ReservedNothingFree", b, R::done, false, 0, true},
      {"NoRoomToReserve", b, R::no_room, false, 1000, false},
      {"UnsupportedGrowsToTheBlocksEnd", b - 8, R::unsupported, false, 0, true},
      {"UnsupportedGrowsOneByteOver", b - 15, R::unsupported, false, meta, false},
      {"UnsupportedRoomForABlock", b - 15, R::unsupported, false, 1 + meta, true},
      {"UnsupportedWholeBlocks", b, R::unsupported, false, meta, false},
      {"CopyOnWriteOneBlockShort", 3 * b, R::done, true, grown_blocks(3 * b) + meta - 1, false},
      {"CopyOnWriteRoomForAll", 3 * b, R::done, true, grown_blocks(3 * b) + meta, true},
      {"UnknownKindOneBlockShort", b - 8, R::unsupported, true, grown_blocks(b - 8) + meta - 1,
       false},
      {"UnknownKindRoomForAll", b - 8, R::unsupported, true, grown_blocks(b - 8) + meta, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Passes, InPlaceNeedsTheRoom, ::testing::ValuesIn(reserve_cases()),
                         CaseName());

TEST_F(Passes, CopyOnWriteRefusalReservesNothing) {
  fake::put_file("file", pattern(100));
  // No free space at all, so the refusal is certain.
  fake::set_room(4096, 0, true);
  ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 1);
  // The refusal has to come before any request to reserve; otherwise the user's file could keep
  // blocks that nothing uses.
  for (const fake::Event& e : fake::seen.file_log) EXPECT_NE(e.kind, fake::Event::reserve);
}

TEST_F(Passes, UnsupportedReservationStillEncryptsInPlace) {
  std::string plain = pattern(29);
  fake::put_file("file", plain);
  // A system without reservations is no reason to refuse: the pass goes on, and the round trip
  // shows that the file is complete.
  fake::reserve_answer(platform::Reserve::unsupported);
  ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 0);
  ASSERT_EQ(run(RunMode::decrypt, "file", "back"), 0);
  EXPECT_EQ(fake::file_data("back"), plain);
}

TEST_F(Passes, InterruptDuringInPlacePassWaitsForACompleteFile) {
  std::string plain = pattern(100000);
  fake::put_file("file", plain);
  // The signal is raised before the pass starts and is acted on after the file is finished. A stop
  // in the middle would leave a file that is part ciphertext and part plaintext. The run still
  // ends with status 1 and without a completion line.
  fake::raise_interrupt(SIGINT);
  ASSERT_EQ(run(RunMode::encrypt, "file", "", [](RunOptions& o) { o.overlay = true; }), 1);
  EXPECT_TRUE(ends_with("quillane(600) error: Interrupted, quitting\n")) << errors();
  EXPECT_EQ(errors().find(" done, "), std::string::npos);
  // The bytes are carried over by hand, because a fresh run goes back to the fixture's set-up, and
  // the interrupted state must not reach the decryption.
  std::string encrypted = fake::file_data("file");
  start_fresh_run();
  fake::put_file("file", encrypted);
  ASSERT_EQ(run(RunMode::decrypt, "file", "back"), 0) << errors();
  EXPECT_EQ(fake::file_data("back"), plain);
}

// With a separate output nothing is at stake in the input, so the pass does not have to finish:
// the incomplete output goes and the input stays.
TEST_F(Passes, InterruptDuringAPassRubsOutTheOutput) {
  fake::put_file("in", pattern(100000));
  fake::raise_interrupt(SIGTERM);
  ASSERT_EQ(run(RunMode::encrypt, "in", "out"), 1);
  EXPECT_TRUE(ends_with("quillane(600) error: Interrupted, quitting\n")) << errors();
  EXPECT_FALSE(fake::file_exists("out"));
  EXPECT_TRUE(fake::file_exists("in"));
}

TEST_F(Passes, DevicesAreWrittenButNeverRemoved) {
  // Eight bytes are a vector without text. With an ordinary output this empty result leaves no
  // file, as ShortInputsToDecrypt shows, which makes it the case where a device might be removed
  // by mistake.
  fake::put_file("in", pattern(8));
  // The last argument makes this a device and not a regular file.
  fake::put_file("/dev/null", "", fake::Perm::read_write, false);
  ASSERT_EQ(run(RunMode::decrypt, "in", "/dev/null"), 0) << errors();
  EXPECT_TRUE(fake::file_exists("/dev/null"));

  fake::put_file("plain", pattern(40));
  fake::put_file("/dev/full", "", fake::Perm::read_write, false);
  fake::fail_writes_beyond("/dev/full", 0);
  ASSERT_EQ(run(RunMode::encrypt, "plain", "/dev/full"), 1);
  // The error line is the last one: a device gets no rub-out, so there is no warning about one
  // either. The write fails at offset 0, in the vector.
  EXPECT_TRUE(ends_with("quillane(506) error: Error writing to /dev/full\n")) << errors();
  EXPECT_TRUE(fake::file_exists("/dev/full"));
}

// A link planted at the output's name after the names were checked: the open
// output is the input, found on the open streams.
TEST_P(EachMode, AnOutputThatIsTheInputIsRefusedBeforeAnythingIsCut) {
  const RunMode mode = GetParam();
  const std::string plain = pattern(100);
  fake::put_file("in", plain);
  // Both names now lead to one file, which a comparison of the names cannot see.
  fake::link_file("in", "out");
  // The log so far is left out, so that the loop below judges the events of this run alone.
  const std::size_t mark = fake::seen.file_log.size();
  ASSERT_EQ(run(mode, "in", "out"), 1);
  EXPECT_TRUE(ends_with("quillane(348) error: File names equal, in out\n")) << errors();
  EXPECT_EQ(fake::file_data("in"), plain);
  for (std::size_t i = mark; i < fake::seen.file_log.size(); ++i) {
    const fake::Event& e = fake::seen.file_log[i];
    // Any of these three would already have damaged the input through its second name; the refusal
    // must come before them, right after the opening.
    EXPECT_NE(e.kind, fake::Event::truncate);
    EXPECT_NE(e.kind, fake::Event::write);
    EXPECT_NE(e.kind, fake::Event::remove);
  }
}

TEST_F(Passes, AnOutputIsOpenedUncutLockedAndOnlyThenCut) {
  fake::put_file("in", pattern(20));
  fake::put_file("out", "an older, longer output that is replaced");
  const std::size_t mark = fake::seen.file_log.size();
  ASSERT_EQ(run(RunMode::encrypt, "in", "out"), 0) << errors();
  std::vector<std::string> steps;
  // Four steps are enough. A cut that came before the lock would take one of the four places and
  // make the comparison fail.
  for (std::size_t i = mark; i < fake::seen.file_log.size() && steps.size() < 4; ++i) {
    const fake::Event& e = fake::seen.file_log[i];
    if (e.kind == fake::Event::open) steps.push_back("open " + e.name + " " + e.data);
    if (e.kind == fake::Event::lock) steps.push_back("lock " + e.name + " " + e.data);
    if (e.kind == fake::Event::truncate) steps.push_back("truncate " + e.name);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"open in rb", "lock in shared", "open out create",
                                             "lock out exclusive"}));
  // The encryption of 20 bytes has 36, fewer than the 40 of the old content. This size is reached
  // only if the old file was cut at some point.
  EXPECT_EQ(fake::file_data("out").size(), 8u + 24u + 4u);
}

struct HeldCase {
  const char* name;
  RunMode mode;
  bool overlay;
  bool keyboard;
  bool screen;
  const char* held;  // the file another run holds
  bool exclusive;    // ... and how
  const char* expected;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldByAnotherRun : public Passes, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldByAnotherRun, RefusedAtOnceWithTheOpensOwnError) {
  const HeldCase& c = GetParam();
  const std::string plain = pattern(30);
  fake::put_file("in", plain);
  fake::put_file("out", "the other run's output");
  fake::hold_lock(c.held, c.exclusive);
  // Static, so that the lambda can use it without a capture. The assignment is separate because
  // the initialiser of a static takes effect once, and the test runs for several cases.
  static const HeldCase* current = nullptr;
  current = &c;
  const int status =
      run(c.mode, "in", c.overlay || c.keyboard || c.screen ? "" : "out", [](RunOptions& o) {
        o.overlay = current->overlay;
        o.from_keyboard = current->keyboard;
        o.to_screen = current->screen;
        // For typed text the source name is the output, so it must be the file that the other run
        // holds.
        if (o.from_keyboard) o.source_name = "out";
      });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(ends_with(c.expected)) << errors();
  // Both files are compared, whichever was held: a refused run must not have cut the output before
  // it asked for the lock.
  EXPECT_EQ(fake::file_data("in"), plain);
  EXPECT_EQ(fake::file_data("out"), "the other run's output");
}

// An input is locked shared, so an exclusive lock stops it. An output or a file to be encrypted in
// place is locked exclusively, so even a shared lock does. Each pass reports the number of its own
// open, with the same text as for a file that cannot be opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldByAnotherRun,
    ::testing::Values(HeldCase{"EncryptInputHeldExclusive", RunMode::encrypt, false, false, false,
                               "in", true, "quillane(481) error: Can't open in for reading?\n"},
                      HeldCase{"EncryptOutputHeldShared", RunMode::encrypt, false, false, false,
                               "out", false, "quillane(483) error: Can't open out for writing?\n"},
                      HeldCase{"DecryptOutputHeldExclusive", RunMode::decrypt, false, false, false,
                               "out", true, "quillane(483) error: Can't open out for writing?\n"},
                      HeldCase{"InPlaceHeldShared", RunMode::encrypt, true, false, false, "in",
                               false, "quillane(473) error: Can't open in for update?\n"},
                      HeldCase{"TypedTextOutputHeldShared", RunMode::encrypt, false, true, false,
                               "out", false, "quillane(458) error: Can't open out for writing?\n"},
                      HeldCase{"ScreenInputHeldExclusive", RunMode::decrypt, false, false, true,
                               "in", true, "quillane(466) error: Can't open in for reading?\n"}),
    CaseName());

TEST_F(Passes, ReadersShareAFile) {
  fake::put_file("in", pattern(30));
  // A shared lock held by another run does not conflict with the shared lock of an input. The
  // second half shows the same for a decryption to the screen.
  fake::hold_lock("in", false);
  ASSERT_EQ(run(RunMode::encrypt, "in", "out"), 0) << errors();
  fake::hold_lock("out", false);
  ASSERT_EQ(run(RunMode::decrypt, "out", "", [](RunOptions& o) { o.to_screen = true; }), 0)
      << errors();
}

struct ModeBitsCase {
  const char* name;
  std::uint32_t input;
  std::uint32_t umask;
  std::uint32_t output;
};

void PrintTo(const ModeBitsCase& c, std::ostream* os) { *os << c.name; }

class NewOutputs : public Passes, public ::testing::WithParamInterface<ModeBitsCase> {};

// The new file gets the read and write bits of the input, less those the umask takes away. Nobody
// can then read the result who could not read the source.
TEST_P(NewOutputs, TakeTheReadAndWriteBitsOfTheInput) {
  const ModeBitsCase& c = GetParam();
  fake::put_file("in", pattern(30));
  fake::set_file_mode("in", c.input);
  fake::set_umask(c.umask);
  ASSERT_EQ(run(RunMode::encrypt, "in", "out"), 0) << errors();
  EXPECT_EQ(fake::file_mode("out"), c.output) << std::oct << c.input << " " << c.umask;
}

// From 0755 the execute bits go, which leaves 0644 even under an empty umask. From 0666 the umask
// 022 removes the write bits of group and others, also 0644. 0644 under 077 keeps the owner's
// bits, 0600.
INSTANTIATE_TEST_SUITE_P(Passes, NewOutputs,
                         ::testing::Values(ModeBitsCase{"From0600Under022", 0600, 022, 0600},
                                           ModeBitsCase{"From0640Under022", 0640, 022, 0640},
                                           ModeBitsCase{"From0666Under022", 0666, 022, 0644},
                                           ModeBitsCase{"From0755Under0", 0755, 0, 0644},
                                           ModeBitsCase{"From0644Under077", 0644, 077, 0600},
                                           ModeBitsCase{"From0400Under0", 0400, 0, 0400}),
                         CaseName());

// Typed text has no input to take bits from: only its owner may read it.
TEST_F(Passes, ANewOutputOfTypedTextIsItsOwnersAlone) {
  // An empty umask removes nothing, so the 0600 below can come from the program alone.
  fake::set_umask(0);
  fake::set_input("typed\n\n");
  ASSERT_EQ(run(RunMode::encrypt, "typed", "", [](RunOptions& o) { o.from_keyboard = true; }), 0);
  EXPECT_EQ(fake::file_mode("typed"), 0600u);
}

// The bits are chosen when the file is created. An output that was there before is reused with its
// 0664, although the input is more private.
TEST_F(Passes, AnExistingOutputKeepsItsOwnBits) {
  fake::put_file("in", pattern(30));
  fake::set_file_mode("in", 0600);
  fake::put_file("out", "old");
  fake::set_file_mode("out", 0664);
  ASSERT_EQ(run(RunMode::encrypt, "in", "out"), 0);
  EXPECT_EQ(fake::file_mode("out"), 0664u);
}

TEST_F(Passes, TheScreenDoesNotPauseWhenTheCiphertextComesFromStandardInput) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  fake::put_file("in", lines);
  // The ciphertext is first written under this name as an ordinary file and is marked as the
  // standard stream afterwards, so that the next pass reads it from there.
  ASSERT_EQ(run(RunMode::encrypt, "in", "/dev/stdin"), 0);
  fake::mark_standard("/dev/stdin");
  // Keys lie ready, so a pass that did pause would go on and finish. The missing prompt in the
  // messages is therefore what the test relies on. Twenty lines with a page of 5 would otherwise
  // stop several times.
  fake::set_input("keys that must not be taken");
  ASSERT_EQ(run(RunMode::decrypt, "/dev/stdin", "",
                [](RunOptions& o) {
                  o.to_screen = true;
                  o.page_lines = 5;
                }),
            0)
      << errors();
  EXPECT_EQ(errors().find("-- More --"), std::string::npos) << errors();
  EXPECT_TRUE(
      ends_with(" done, " + std::to_string(lines.size()) + " characters/bytes decrypted\n"));
}

// The vector comes from the clock samples. A clock with another step gives another vector, and
// through it the same text and key give another ciphertext.
TEST_F(Passes, TwoEncryptionsOfOneFileDiffer) {
  fake::put_file("in", pattern(20));
  ASSERT_EQ(run(RunMode::encrypt, "in", "a"), 0);
  fake::moving_clock(5, 1);
  ASSERT_EQ(run(RunMode::encrypt, "in", "b"), 0);
  EXPECT_NE(fake::file_data("a"), fake::file_data("b"));
}

}  // namespace

// ---- the start-up sample, taken when the run first samples

class StartUp : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // A clock that moves at every reading: a sample reads it twice, and the byte
    // is the second reading less the start-up one.
    fake::moving_clock(3);
  }
  // The arguments are handed over as writable text, and the run may wipe the key in them, so each
  // run needs an Args object of its own.
  int run_main(Args& args) { return FAKE_RUN(driver_main(args.argc(), args.argv())); }
};

TEST_F(StartUp, AnEncryptionHasTheStartUpSampleFirstAndEverySampleInOrder) {
  fake::put_file("in", pattern(20));
  Args args{"quillane", "-e", "in", "out", "-kabcdefgh"};
  // Taken after the set-up, which has read the clock already; the differences below count the
  // readings of the run alone.
  const std::uint64_t reads_before = fake::seen.clock_reads;
  ASSERT_EQ(run_main(args), 0) << fake::seen.message_output;
  // The samples of one encryption fill the pool to its last byte.
  ASSERT_EQ(entropy_pool.fill, entropy_pool_bytes);
  // The start reading, then two readings per sample: sample i (0 = start-up) is
  // byte 6 + i and holds the reading 6 * (i + 1), as if taken at start-up.
  EXPECT_EQ(fake::seen.clock_reads - reads_before, 1u + 2u * (entropy_pool_bytes - 6));
  // The clock moves 3 at each reading. The first sample ends two readings after the start, at 6,
  // the second at 12, and so on; the cast keeps the low byte, as the pool does. A sample that was
  // missing, late or out of order would shift all the values after it.
  for (int i = 0; i < entropy_pool_bytes - 6; ++i) {
    EXPECT_EQ(entropy_pool.bytes[6 + i], static_cast<std::uint8_t>(6 * (i + 1))) << i;
  }
}

struct DecryptionCase {
  const char* name;
  std::vector<const char*> words;
};

void PrintTo(const DecryptionCase& c, std::ostream* os) { *os << c.name; }

class ADecryption : public StartUp, public ::testing::WithParamInterface<DecryptionCase> {};

TEST_P(ADecryption, NeverWaitsForTheClock) {
  const DecryptionCase& c = GetParam();
  // The mode word, used in the failure messages.
  const char* const mode = c.words[1];
  fake::set_clock(0);  // standing still: a sample would wait for it
  fake::put_file("in", pattern(20));
  Args encrypted{"quillane", "-e", "in", "enc", "-kabcdefgh"};
  ASSERT_EQ(run_main(encrypted), 0);
  // The encryption before has read the clock as well; counting starts after it.
  const std::uint64_t reads_before = fake::seen.clock_reads;
  reset_scanners();
  Args decrypt(c.words);
  ASSERT_EQ(run_main(decrypt), 0) << fake::seen.message_output;
  // The one reading that starts the sampler, and no sample.
  EXPECT_EQ(fake::seen.clock_reads - reads_before, 1u) << mode;
  // The encryption filled the pool further, so 6 shows both that the decryption began anew and
  // that it added no sample.
  EXPECT_EQ(entropy_pool.fill, 6) << mode;
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, ADecryption,
    ::testing::Values(DecryptionCase{"ToAFile", {"quillane", "-d", "enc", "back", "-kabcdefgh"}},
                      DecryptionCase{"ToTheScreen", {"quillane", "-ds", "enc", "-kabcdefgh"}}),
    CaseName());

// A standard stream that was closed when the run started, named as the input or
// the output: the error of a name that leads nowhere, in every mode that takes a
// name, before anything is written anywhere (and, for an input, before the key).
struct ClosedStreamCase {
  const char* name;
  std::vector<const char*> words;
  // The part of the line after the program name. The test puts the name in front, so the number
  // has to follow it directly.
  const char* error;
};

void PrintTo(const ClosedStreamCase& c, std::ostream* os) { *os << c.name; }

class AStandardStreamClosedAtStart : public StartUp,
                                     public ::testing::WithParamInterface<ClosedStreamCase> {};

TEST_P(AStandardStreamClosedAtStart, IsNoInputOrOutput) {
  const ClosedStreamCase& c = GetParam();
  fake::put_file("in", pattern(20));
  fake::put_file("enc", pattern(40));
  // Both streams are closed in all cases; the words decide which of them the run tries to use.
  fake::mark_closed_at_start("/dev/stdin");
  fake::mark_closed_at_start("/dev/stdout");
  // Text for the case that reads the keyboard. It has to fail because of its output and not for
  // want of input.
  fake::set_input("typed text\n\n");
  std::vector<const char*> words = {"quillane"};
  // The words of the case go between the program name and the key. With the key on the command
  // line no dialogue takes part in the messages.
  words.insert(words.end(), c.words.begin(), c.words.end());
  words.push_back("-kabcdefgh");
  Args args(words);
  EXPECT_EQ(run_main(args), 1);
  EXPECT_TRUE(fake::seen.message_output.find(std::string("quillane") + c.error) !=
              std::string::npos)
      << fake::seen.message_output;
  EXPECT_EQ(fake::seen.message_output.find(" done, "), std::string::npos);
  for (const fake::Event& e : fake::seen.file_log) {
    // No file may be written, not just the one named; a file opened for writing would already be
    // too much, so the opens are checked as well.
    EXPECT_NE(e.kind, fake::Event::write) << e.name;
    if (e.kind == fake::Event::open) {
      EXPECT_EQ(e.data, "rb") << e.name;  // an input only
    }
  }
  EXPECT_FALSE(fake::file_exists("out"));
  EXPECT_EQ(fake::file_data("in"), pattern(20));
}

// The number tells where the name is refused. Inputs and the file for an encryption in place fail
// in the check of the names, outputs when they are opened, and typed text at the open of its own
// output.
INSTANTIATE_TEST_SUITE_P(
    StartUp, AStandardStreamClosedAtStart,
    ::testing::Values(ClosedStreamCase{"EncryptToStdout",
                                       {"-e", "in", "/dev/stdout"},
                                       "(483) error: Can't open /dev/stdout for writing?\n"},
                      ClosedStreamCase{"DecryptToStdout",
                                       {"-d", "enc", "/dev/stdout"},
                                       "(483) error: Can't open /dev/stdout for writing?\n"},
                      ClosedStreamCase{"TypedTextToStdout",
                                       {"-ek", "/dev/stdout"},
                                       "(458) error: Can't open /dev/stdout for writing?\n"},
                      ClosedStreamCase{
                          "InPlaceOnStdout",
                          {"-eo", "/dev/stdout"},
                          "(343) error: No file or no read/write access, /dev/stdout\n"},
                      ClosedStreamCase{"EncryptFromStdin",
                                       {"-e", "/dev/stdin", "out"},
                                       "(346) error: No file or no read access, /dev/stdin\n"},
                      ClosedStreamCase{"DecryptFromStdin",
                                       {"-d", "/dev/stdin", "out"},
                                       "(346) error: No file or no read access, /dev/stdin\n"},
                      ClosedStreamCase{"ScreenFromStdin",
                                       {"-ds", "/dev/stdin"},
                                       "(339) error: No file or no read access, /dev/stdin\n"}),
    CaseName());

// ---- the passes on several threads

// What was done to a file, without the bytes: kind, offset and length, in order.
std::vector<std::string> shape_of_log(const std::string& name) {
  // Leaving out the bytes keeps the comparison and its failure report short. Order, offsets and
  // lengths remain, so a write that is split differently or comes at another time still shows.
  std::vector<std::string> shape;
  for (const fake::Event& e : fake::seen.file_log) {
    if (e.name != name) continue;
    shape.push_back(std::to_string(static_cast<int>(e.kind)) + "@" + std::to_string(e.offset) +
                    "+" + std::to_string(e.data.size()));
  }
  return shape;
}

std::vector<std::size_t> lengths_around_the_thread_limit() {
  // The input sizes from which a pass uses several threads, with a limit of its own for two
  // processors. Lengths just below, at and just above both limits are tried, and others that end
  // near a chunk boundary beyond the first.
  const auto m = static_cast<std::size_t>(pipeline_min_input_bytes);
  const auto m2 = static_cast<std::size_t>(pipeline_min_input_bytes_two_cpus);
  const std::size_t c = block_source_chunk_bytes;
  return {m - 1, m, m + 1, m + 8, m + c - 8, m + c, m + 2 * c + 17, m2 - 1, m2, m2 + 1};
}

TEST_F(Passes, OnSeveralThreadsTheOutputIsWhatOneThreadWrites) {
  for (std::size_t n : lengths_around_the_thread_limit()) {
    const std::string plain = pattern(n);
    std::string one_thread_cipher;
    std::vector<std::string> one_thread_log;
    // One processor has to come first: its ciphertext and log are what the other counts are
    // compared with.
    for (int cpus : {1, 2, 3, 8, 15}) {
      start_fresh_run();  // the same clock, so the same vector
      fake::set_cpus(cpus);
      fake::put_file("in", plain);
      ASSERT_EQ(run(RunMode::encrypt, "in", "enc"), 0) << n << errors();
      const std::string cipher = fake::file_data("enc");
      // Copied before the decryption, which opens and reads the same file and would add events to
      // its log.
      const std::vector<std::string> log = shape_of_log("enc");
      fake::set_cpus(cpus);
      ASSERT_EQ(run(RunMode::decrypt, "enc", "dec"), 0) << n << errors();
      EXPECT_TRUE(fake::file_data("dec") == plain) << n << " on " << cpus;
      EXPECT_TRUE(ends_with(" done, " + std::to_string(n) + " characters/bytes decrypted\n"));
      if (cpus == 1) {
        one_thread_cipher = cipher;
        one_thread_log = log;
      } else {
        // Possible because all rounds use the same vector. A chunk written out of order, or one
        // chained to the wrong block, would make the difference.
        EXPECT_TRUE(cipher == one_thread_cipher) << n << " on " << cpus;
        EXPECT_EQ(log, one_thread_log) << n << " on " << cpus;
      }
    }
  }
}

// A write that fails in any chunk, at any point of it, ends the run with the line
// of that write whatever the number of threads, after the same writes, and the
// output is rubbed out the same way and removed.
TEST_F(Passes, AWriteFailureInEveryChunkGivesTheSameLineOnEveryThreadCount) {
  const std::size_t c = block_source_chunk_bytes;
  // Past the limit for several threads by three chunks and 5 bytes, so a short last block and a
  // trailer are among the writes that fail.
  const std::size_t n = static_cast<std::size_t>(pipeline_min_input_bytes) + 3 * c + 5;
  const std::string plain = pattern(n);
  fake::put_file("p", plain);
  ASSERT_EQ(run(RunMode::encrypt, "p", "cipher"), 0);
  const std::string cipher = fake::file_data("cipher");
  for (RunMode mode : {RunMode::encrypt, RunMode::decrypt}) {
    const std::string& input = mode == RunMode::encrypt ? plain : cipher;
    // Goes one chunk beyond the length of the plaintext, so that the failures reach the end of the
    // longer ciphertext too. The limits that lie behind the output are sorted out below.
    for (std::size_t k = 0; k * c < n + c; ++k) {
      // The first byte of a chunk, the second, the start of its second block, the middle and the
      // last byte.
      for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{8}, c / 2, c - 1}) {
        const auto limit = static_cast<std::int64_t>(k * c + offset);
        std::string one_thread_errors;
        std::vector<std::string> one_thread_log;
        for (int cpus : {1, 2, 8}) {
          // The fresh run clears the earlier fault and the log, so the processors, the input and
          // the fault have to be set again after it.
          start_fresh_run();
          fake::set_cpus(cpus);
          fake::put_file("in", input);
          fake::fail_writes_beyond("out", limit);
          const int status = run(mode, "in", "out");
          const std::vector<std::string> log = shape_of_log("out");
          if (cpus == 1) {
            one_thread_errors = errors();
            one_thread_log = log;
            // With one thread the pass succeeded, so no write reaches this limit and the other
            // processor counts have nothing to compare.
            if (status == 0) break;  // the limit lies beyond the output
            ASSERT_EQ(status, 1);
            continue;
          }
          EXPECT_EQ(status, 1) << k << "+" << offset << " on " << cpus;
          EXPECT_EQ(errors(), one_thread_errors) << k << "+" << offset << " on " << cpus;
          // The log includes the rub-out and the removal, so several threads must not have written
          // more than one thread did before the failure.
          EXPECT_EQ(log, one_thread_log) << k << "+" << offset << " on " << cpus;
          EXPECT_FALSE(fake::file_exists("out"));
          EXPECT_TRUE(fake::file_data("in") == input);
        }
      }
    }
  }
}

TEST_P(EachMode, AnInterruptStopsTheThreadsAndRubsOut) {
  const RunMode mode = GetParam();
  // Three times the limit for several threads, enough for the threads to be at work.
  const std::string plain = pattern(static_cast<std::size_t>(pipeline_min_input_bytes) * 3);
  fake::put_file("p", plain);
  ASSERT_EQ(run(RunMode::encrypt, "p", "cipher"), 0);
  fake::set_cpus(4);
  fake::put_file("in", mode == RunMode::encrypt ? plain : fake::file_data("cipher"));
  // The signal is there from the start of the pass. The run must still end the threads in an
  // orderly way, for the output can be rubbed out only when nobody writes to it any more.
  fake::raise_interrupt(SIGTERM);
  ASSERT_EQ(run(mode, "in", "out"), 1);
  EXPECT_TRUE(ends_with("quillane(600) error: Interrupted, quitting\n")) << errors();
  EXPECT_FALSE(fake::file_exists("out"));
}

// The main thread reads ahead of the writer. An interrupt it meets after a write
// has failed, but before it noticed the failure, still ends the run with the line
// of the failed write, as on one thread, where that write ends the run at once.
struct WorkersCase {
  const char* name;
  // With 0 the slots go to the writer as they are; otherwise they pass through workers that
  // decipher them first.
  int workers;
};

void PrintTo(const WorkersCase& c, std::ostream* os) { *os << c.name; }

class AWriteFailureNoticedLate : public Passes,
                                 public ::testing::WithParamInterface<WorkersCase> {};

TEST_P(AWriteFailureNoticedLate, ComesBeforeALaterInterrupt) {
  const int workers = GetParam().workers;
  const KeySchedule keys = {};
  const std::uint8_t chain[block_bytes] = {};
  fake::set_cpus(4);
  fake::put_file("out", "");
  fake::fail_writes_beyond("out", 1);
  // Goes round run_passes and drives the pipeline by hand, because the moment between the failed
  // write and its discovery cannot be hit from outside.
  platform::Stream* out = platform::stream_open("out", platform::StreamMode::write);
  ASSERT_NE(out, nullptr);
  block_sink_set_up_file(out);
  // Hands over the error to report for a failed write, which is why the line expected below has
  // the number 540 for both kinds of pipeline.
  ASSERT_TRUE(pipeline_start(keys, workers, error_plaintext_write, "out"));
  const int status = FAKE_RUN({
    // The first chunk's write fails; the next slot is refused once the writer
    // has stopped, which is the moment the failure can be seen. The interrupt
    // comes after it and is checked before the failure is acted on.
    std::uint8_t* slot = pipeline_slot();
    for (std::size_t taken = 0; slot != nullptr; ++taken) {
      // One block is enough for a chunk; what it holds does not matter, since the write fails
      // after the first byte.
      std::memset(slot, 0x5a, block_bytes);
      if (workers == 0) {
        pipeline_write(block_bytes);
      } else {
        pipeline_decipher_and_write(block_bytes, chain);
      }
      // A null pointer ends the loop. How many slots are filled until then depends on the timing
      // of the threads.
      slot = pipeline_slot();
    }
    fake::raise_interrupt(SIGTERM);
    check_interrupt();
  });
  EXPECT_EQ(status, 1) << workers;
  // The whole output is compared, so a line about the interrupt, before or after, would fail the
  // test.
  EXPECT_EQ(errors(), "quillane(540) error: Error writing to out\n") << workers;
  // Nothing runs any more: finishing again is harmless.
  pipeline_finish();
}

INSTANTIATE_TEST_SUITE_P(Passes, AWriteFailureNoticedLate,
                         ::testing::Values(WorkersCase{"TheWriterAlone", 0},
                                           WorkersCase{"TwoWorkers", 2}),
                         CaseName());

// ---- the progress line

namespace {

// Back to the start of the line, then the terminal sequence that clears to its end.
constexpr char status_erase[] = "\r\x1b[K";

// The messages with every drawing and erasing of the status line taken out.
std::string without_status(const std::string& messages) {
  // Walks from one carriage return to the next. If a clearing sequence follows on the same line,
  // everything from the return through the sequence belongs to the status line and is left out;
  // otherwise the return is ordinary output and is copied. So a, return, clear, b gives ab.
  std::string out;
  std::size_t i = 0;
  while (i < messages.size()) {
    const std::size_t end = messages.find("\x1b[K", i);
    const std::size_t cr = messages.find('\r', i);
    // A newline between the two means that the return belongs to an ordinary message and the
    // clearing sequence to something later. If there is no newline at all, find gives npos, which
    // is larger than end, and the condition is false.
    if (cr == std::string::npos || end == std::string::npos || cr > end ||
        messages.find('\n', cr) < end) {
      const std::size_t stop = cr == std::string::npos ? messages.size() : cr + 1;
      out.append(messages, i, stop - i);
      i = stop;
      continue;
    }
    out.append(messages, i, cr - i);
    // Steps over the three bytes of the clearing sequence.
    i = end + 3;
  }
  return out;
}

// The " of <total>  " of a line for this total.
std::string total_shown(std::uint64_t total) {
  char line[progress_line_bytes + 1];
  // progress_format gives the length of the line, which bounds the string here, so the buffer
  // needs no terminator.
  const std::string text(line, progress_format(line, 200, 0, total, progress_rate_unknown));
  const std::size_t from = text.find(" of ");
  // The two spaces after the total stay in the result. Without them a short total could also match
  // the beginning of a longer one.
  return text.substr(from, text.find("  ", from) + 2 - from);
}

class PassProgress : public Passes {
 protected:
  void SetUp() override {
    Passes::SetUp();
    // Each reading of the clock a step later: from the fourth chunk on, every
    // chunk draws the line.
    fake::moving_clock(progress_interval_centis);
    fake::set_message_terminal(true);
    fake::set_status_columns(79);
  }
  // The messages of the same run on a message stream that is not a terminal.
  std::string plain_messages(RunMode mode, const char* source, const char* dest,
                             void (*adjust)(RunOptions&), const std::string& input) {
    // The clock starts again with the same step, so that this run has the same vector and timing
    // as the one it is compared with.
    fake::moving_clock(progress_interval_centis);
    fake::put_file(source, input);
    fake::set_message_terminal(false);
    // The status is not looked at: what counts are the messages, which contain no status line
    // because the stream is no terminal.
    run(mode, source, dest, adjust);
    fake::set_message_terminal(true);
    return errors();
  }
};

// A function with a name, so that the table below can hold a pointer to it.
void in_place(RunOptions& o) { o.overlay = true; }

// "On1Cpu", "On4Cpus".
std::string on_cpus(int cpus) { return "On" + std::to_string(cpus) + (cpus == 1 ? "Cpu" : "Cpus"); }

struct LongPassCase {
  const char* name;
  RunMode mode;  // decrypting takes the ciphertext, encrypting the plaintext
  const char* source;
  const char* dest;
  void (*adjust)(RunOptions&);
  const char* done;
};

void PrintTo(const LongPassCase& c, std::ostream* os) { *os << c.name; }

const LongPassCase long_pass_cases[] = {
    {"Encrypt", RunMode::encrypt, "in", "out", nullptr, " encrypted\n"},
    {"Decrypt", RunMode::decrypt, "in", "out", nullptr, " decrypted\n"},
    {"InPlace", RunMode::encrypt, "in", "", in_place, " encrypted\n"},
};

class ALongPass : public PassProgress,
                  public ::testing::WithParamInterface<std::tuple<LongPassCase, int>> {};

TEST_P(ALongPass, DrawsTheLineAndErasesItBeforeTheCompletionLine) {
  const auto& [k, cpus] = GetParam();
  // A ciphertext of whole MiB, whose plaintext shows a smaller size: the line of a
  // decryption counts the plaintext, as the completion line does.
  const std::size_t n = 8 * block_source_chunk_bytes - block_bytes;
  const std::string plain = pattern(n);
  fake::put_file("p", plain);
  ASSERT_EQ(run(RunMode::encrypt, "p", "cipher"), 0);
  const std::string cipher = fake::file_data("cipher");
  const std::string total = total_shown(n);
  // The test could not tell which of the two sizes a line shows if both looked alike, so this is
  // checked first.
  ASSERT_NE(total, total_shown(cipher.size()));
  const std::string& input = k.mode == RunMode::decrypt ? cipher : plain;
  start_fresh_run();
  fake::set_cpus(cpus);
  const std::string expected = plain_messages(k.mode, k.source, k.dest, k.adjust, input);
  // A second fresh start before the run on the terminal, which puts clock and vector back to where
  // the reference run had them.
  start_fresh_run();
  fake::set_cpus(cpus);
  fake::put_file(k.source, input);
  ASSERT_EQ(run(k.mode, k.source, k.dest, k.adjust), 0) << errors();
  const auto& drawn = fake::seen.status_drawn;
  ASSERT_GE(drawn.size(), 2u) << k.done << cpus;
  for (const std::string& line : drawn) EXPECT_NE(line.find(total), std::string::npos) << line;
  // Apart from the status line, a terminal must get the very messages that a file would get.
  EXPECT_EQ(without_status(errors()), expected);
  const std::string done = " done, " + std::to_string(n) + " characters/bytes" + k.done;
  const std::size_t at = errors().rfind(status_erase);
  ASSERT_NE(at, std::string::npos);
  // After the last erasing there is a single newline, at the very end, so the status line was
  // removed before the completion line and not drawn again.
  EXPECT_EQ(errors().find('\n', at), errors().size() - 1);  // only the completion line
  EXPECT_TRUE(ends_with(done)) << errors();
  EXPECT_FALSE(fake::seen.status_shown);
}

struct LongPassName {
  std::string operator()(
      const ::testing::TestParamInfo<std::tuple<LongPassCase, int>>& param_info) const {
    const auto& [k, cpus] = param_info.param;
    return k.name + on_cpus(cpus);
  }
};

INSTANTIATE_TEST_SUITE_P(PassProgress, ALongPass,
                         ::testing::Combine(::testing::ValuesIn(long_pass_cases),
                                            ::testing::Values(1, 4)),
                         LongPassName());

class ProgressOnCpus : public PassProgress, public ::testing::WithParamInterface<int> {};

TEST_P(ProgressOnCpus, AnErrorErasesTheLineBeforeItsMessage) {
  const std::size_t c = block_source_chunk_bytes;
  fake::set_cpus(GetParam());
  fake::put_file("in", pattern(8 * c));
  // Late enough for the line to be on the screen, as it is drawn from the fourth chunk on, and two
  // chunks before the end.
  fake::fail_writes_beyond("out", static_cast<std::int64_t>(6 * c));
  ASSERT_EQ(run(RunMode::encrypt, "in", "out"), 1);
  ASSERT_FALSE(fake::seen.status_drawn.empty());
  // The erasing sequence and the error line must follow each other directly; a message written
  // behind a drawn line would be unreadable.
  EXPECT_TRUE(ends_with(std::string(status_erase) +
                        "quillane(516) error: Error writing to out\n"
                        "Warning: Unable to rub out incomplete output file out\n"))
      << errors();
}

struct CpusName {
  std::string operator()(const ::testing::TestParamInfo<int>& param_info) const {
    return on_cpus(param_info.param);
  }
};

INSTANTIATE_TEST_SUITE_P(PassProgress, ProgressOnCpus, ::testing::Values(1, 4), CpusName());

// Each case puts its input in place (from the plaintext or the ciphertext of
// the test) and runs one pass, which must draw no line.
struct NoLineCase {
  const char* name;
  // Called after the fresh start, which would undo anything prepared before it. It gets both texts
  // and uses the one its pass needs.
  void (*prepare)(const std::string& plain, const std::string& cipher);
  RunMode mode;
  const char* source;
  const char* dest;
  void (*adjust)(RunOptions&);
};

void PrintTo(const NoLineCase& c, std::ostream* os) { *os << c.name; }

class NoLine : public PassProgress, public ::testing::WithParamInterface<NoLineCase> {};

TEST_P(NoLine, WithoutARegularInputOfKnownSizeAndARegularOutput) {
  const NoLineCase& k = GetParam();
  const std::size_t c = block_source_chunk_bytes;
  // As long as in the tests that do draw a line, so that a short pass cannot be the reason for its
  // absence.
  const std::string plain = pattern(8 * c);
  fake::put_file("p", plain);
  ASSERT_EQ(run(RunMode::encrypt, "p", "cipher"), 0);
  const std::string cipher = fake::file_data("cipher");
  start_fresh_run();
  k.prepare(plain, cipher);
  ASSERT_EQ(run(k.mode, k.source, k.dest, k.adjust), 0) << k.name << errors();
  EXPECT_TRUE(fake::seen.status_drawn.empty()) << k.name;
  // Not even an erasing may appear: the output of such a pass may be going to the same terminal.
  EXPECT_EQ(errors().find("\x1b[K"), std::string::npos) << k.name;
}

// In each case one condition for a percentage is missing: the text itself goes to the screen, the
// input is typed, the input or the output is a device, or the size is 0.
INSTANTIATE_TEST_SUITE_P(
    PassProgress, NoLine,
    ::testing::Values(
        NoLineCase{
            "ToTheScreen",
            [](const std::string&, const std::string& cipher) { fake::put_file("in", cipher); },
            RunMode::decrypt, "in", "",
            [](RunOptions& o) {
              o.to_screen = true;
              o.page_lines = 0;
            }},
        NoLineCase{"TypedText",
                   [](const std::string&, const std::string&) {
                     std::string text;
                     // A hundred lines of 80 bytes each; the empty line added afterwards ends the
                     // input.
                     for (int i = 0; i < 100; ++i) text += std::string(79, 'x') + "\n";
                     fake::set_input(text + "\n");
                   },
                   RunMode::encrypt, "typed", "", [](RunOptions& o) { o.from_keyboard = true; }},
        NoLineCase{"ADeviceAsInput",
                   [](const std::string& plain, const std::string&) {
                     fake::put_file("dev", plain, fake::Perm::read_write, false);
                   },
                   RunMode::encrypt, "dev", "out", nullptr},
        NoLineCase{"ADeviceAsOutput",
                   [](const std::string& plain, const std::string&) {
                     fake::put_file("in", plain);
                     fake::put_file("/dev/null", "", fake::Perm::read_write, false);
                   },
                   RunMode::encrypt, "in", "/dev/null", nullptr},
        NoLineCase{"AnInputThatReadsAsEmpty",
                   [](const std::string&, const std::string&) { fake::put_file("in", ""); },
                   RunMode::encrypt, "in", "out", nullptr}),
    CaseName());

}  // namespace
