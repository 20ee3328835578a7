// The block source against the fake platform's in-memory files and scripted
// console: counts and bytes handed out, and, in overlay mode, that a pass writing
// 8 bytes ahead of its input never sees anything but the original file.
#include "io/block_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "io/console_input.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "safety/typed_text.h"

namespace {

constexpr std::size_t block = 8;

std::string pattern(std::size_t length) {
  std::string data(length, '\0');
  // Not periodic in 8 or in the chunk size, so a block from the wrong place shows.
  std::uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return data;
}

// The block that must come out at offset: the file's bytes there, zero-padded.
std::string expected_block(const std::string& data, std::size_t offset) {
  std::string b = data.substr(offset, block);
  b.resize(block, '\0');
  return b;
}

std::string as_string(const std::uint8_t* bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

class BlockSource : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

// ---- plain files

struct FileCase {
  std::size_t length;
  std::vector<int> counts;  // successive results, the last one the first below 8
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << "length " << c.length; }

class FileBlocks : public BlockSource, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileBlocks, HandsOutTheFileInBlocks) {
  const FileCase& c = GetParam();
  const std::string data = pattern(c.length);
  fake::put_file("in", data);
  platform::Stream* in = platform::stream_open("in", platform::StreamMode::read);
  ASSERT_NE(in, nullptr);
  block_source_set_up_file(in);
  std::size_t offset = 0;
  for (int expected : c.counts) {
    std::uint8_t b[block];
    std::memset(b, 0xAA, sizeof b);
    const int k = read_block(b);
    ASSERT_EQ(k, expected) << "at offset " << offset;
    if (k == 0) {
      EXPECT_EQ(as_string(b, block), std::string(block, '\xAA'))
          << "an empty call changed the block";
    } else {
      EXPECT_EQ(as_string(b, block), expected_block(data, offset));
    }
    offset += static_cast<std::size_t>(k);
  }
  EXPECT_EQ(offset, data.size());
}

INSTANTIATE_TEST_SUITE_P(Lengths, FileBlocks,
                         ::testing::Values(FileCase{0, {0, 0}}, FileCase{1, {1, 0}},
                                           FileCase{7, {7, 0}}, FileCase{8, {8, 0, 0}},
                                           FileCase{9, {8, 1, 0}}, FileCase{12, {8, 4, 0}},
                                           FileCase{16, {8, 8, 0}}));

// Hands out the whole source by a fixed rhythm of bulk and single calls, and
// returns what came out (single-block pieces zero-padded as they were returned).
// after_block simulates the pass for each handed-out block of count k.
template <typename AfterBlock>
std::string drain(const std::vector<std::size_t>& rhythm, AfterBlock after_block) {
  std::string out;
  for (std::size_t step = 0;; ++step) {
    const std::size_t bulk = rhythm[step % rhythm.size()];
    if (bulk != 0) {
      std::uint8_t* blocks = nullptr;
      const std::size_t n = read_blocks(&blocks, bulk);
      EXPECT_LE(n, bulk);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* b = blocks + i * block;
        out += as_string(b, block);
        after_block(b, 8);
      }
      if (n != 0) continue;
    }
    std::uint8_t b[block];
    const int k = read_block(b);
    if (k == 0) break;
    out += as_string(b, block);
    after_block(b, k);
    if (k < 8) break;
  }
  return out;
}

std::string padded(const std::string& data) {
  std::string p = data;
  p.resize((data.size() + block - 1) / block * block, '\0');
  return p;
}

TEST_F(BlockSource, LargeFileThroughBulkAndSingleCallsMixed) {
  const std::size_t c = block_source_chunk_bytes;
  for (std::size_t length : {c - 8, c - 1, c, c + 1, c + 8, 2 * c, 2 * c + 17, 3 * c + 8}) {
    fake::reset();
    const std::string data = pattern(length);
    fake::put_file("in", data);
    platform::Stream* in = platform::stream_open("in", platform::StreamMode::read);
    block_source_set_up_file(in);
    const std::string out = drain({0, 3, 0, 0, 1000, 5000, 100000}, [](std::uint8_t*, int) {});
    EXPECT_TRUE(out == padded(data)) << "length " << length;
    std::uint8_t b[block];
    EXPECT_EQ(read_block(b), 0);
  }
}

// ---- overlay: the pass writes the vector, then 8 bytes per block handed out

const std::string vector_bytes = "\x01\x02\x03\x04\x05\x06\x07\x08";

// What the simulated pass writes for a block: anything that differs from it.
void scramble(std::uint8_t* b) {
  for (std::size_t i = 0; i < block; ++i) b[i] = static_cast<std::uint8_t>(b[i] ^ 0x5A ^ i);
}

std::string run_overlay(const std::string& data, const std::vector<std::size_t>& rhythm,
                        std::string* handed_out) {
  fake::put_file("f", data);
  platform::Stream* f = platform::stream_open("f", platform::StreamMode::update);
  EXPECT_NE(f, nullptr);
  block_source_set_up_overlay(f);
  platform::stream_write(f, vector_bytes.data(), block);
  std::size_t written_blocks = 0;
  std::string expected_file = vector_bytes;
  *handed_out = drain(rhythm, [&](std::uint8_t* b, int k) {
    // The write position is where the pass left it: the source's reads and
    // seeks must not move it.
    EXPECT_EQ(platform::stream_tell(f), static_cast<std::int64_t>(block * (written_blocks + 1)));
    std::uint8_t out[block];
    std::memcpy(out, b, block);
    scramble(out);
    // The bulk form lets the pass work in place.
    std::memcpy(b, out, block);
    platform::stream_write(f, out, block);
    expected_file += as_string(out, block);
    ++written_blocks;
    if (k < 8) {
      // The tail: as many bytes as the short block held.
      platform::stream_write(f, vector_bytes.data(), static_cast<std::size_t>(k));
      expected_file += vector_bytes.substr(0, static_cast<std::size_t>(k));
    }
  });
  EXPECT_TRUE(platform::stream_close(f));
  return expected_file;
}

TEST_F(BlockSource, OverlayHandsOutTheOriginalFileForEveryLength) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  // Around the chunk boundaries, where the source refills behind the pass's writes.
  const std::size_t c = block_source_chunk_bytes;
  for (std::size_t n : {c - 8, c - 1, c, c + 1, c + 8, 2 * c + 17}) lengths.push_back(n);
  for (const std::vector<std::size_t>& rhythm :
       {std::vector<std::size_t>{0}, std::vector<std::size_t>{100000},
        std::vector<std::size_t>{1, 0, 7, 0, 0, 3000}}) {
    for (std::size_t length : lengths) {
      fake::reset();
      const std::string data = pattern(length);
      std::string handed_out;
      const std::string expected_file = run_overlay(data, rhythm, &handed_out);
      ASSERT_TRUE(handed_out == padded(data)) << "length " << length << " rhythm " << rhythm[0];
      ASSERT_TRUE(fake::file_data("f") == expected_file) << "length " << length;
    }
  }
}

TEST_F(BlockSource, OverlayEmptyFileMakesNoSeek) {
  fake::put_file("f", "");
  platform::Stream* f = platform::stream_open("f", platform::StreamMode::update);
  block_source_set_up_overlay(f);
  std::uint8_t b[block];
  EXPECT_EQ(read_block(b), 0);
  for (const fake::Event& e : fake::seen.file_log) EXPECT_NE(e.kind, fake::Event::seek);
  EXPECT_EQ(platform::stream_tell(f), 0);
}

TEST_F(BlockSource, WipeClearsTheChunk) {
  fake::put_file("in", std::string(100, 'p'));
  platform::Stream* in = platform::stream_open("in", platform::StreamMode::read);
  block_source_set_up_file(in);
  std::uint8_t* blocks = nullptr;
  ASSERT_EQ(read_blocks(&blocks, 4), 4u);
  block_source_wipe();
  // The handed-out pointer is into the chunk, which now reads zero.
  EXPECT_EQ(as_string(blocks, 100), std::string(100, '\0'));
}

// ---- keyboard

struct KeyboardCase {
  const char* name;
  int echo;
  std::string typed;
  std::vector<std::string> blocks;  // the real bytes of each result; "" is a 0
  std::string left_unread;
};

void PrintTo(const KeyboardCase& c, std::ostream* os) { *os << c.name; }

class KeyboardBlocks : public BlockSource, public ::testing::WithParamInterface<KeyboardCase> {};

TEST_P(KeyboardBlocks, CollectsLinesIntoBlocks) {
  const KeyboardCase& c = GetParam();
  fake::set_input(c.typed);
  block_source_set_up_keyboard(c.echo);
  platform::msg_flush();
  EXPECT_EQ(fake::seen.message_output, "Enter plaintext. (Empty line ends input)\n");
  for (const std::string& expected : c.blocks) {
    std::uint8_t b[block];
    std::memset(b, 0xAA, sizeof b);
    const int k = read_block(b);
    ASSERT_EQ(k, static_cast<int>(expected.size()));
    std::string padded_expected = expected;
    padded_expected.resize(block, '\0');
    EXPECT_EQ(as_string(b, block), padded_expected);
    EXPECT_EQ(std::string(block_source_line_buffer(), block_source_line_bytes),
              std::string(block_source_line_bytes, '\0'));
  }
  // What was not read stays for whoever reads next.
  std::string rest;
  for (int ch = platform::console_read_byte(); ch >= 0; ch = platform::console_read_byte()) {
    rest.push_back(static_cast<char>(ch));
  }
  EXPECT_EQ(rest, c.left_unread);
}

std::vector<std::string> split_blocks(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += block) out.push_back(text.substr(at, block));
  if (text.size() % block == 0) out.push_back("");
  return out;
}

constexpr std::size_t line_limit = block_source_typed_line_limit;
const std::string line_at_limit(line_limit, 'm');
const std::string line_past_limit(line_limit + 1, 'c');

INSTANTIATE_TEST_SUITE_P(
    Typed, KeyboardBlocks,
    ::testing::Values(
        KeyboardCase{"ThreeLettersMasked", '#', "xyz\r\r", {"xyz\n", ""}, ""},
        KeyboardCase{"ThreeLettersClear", -1, "xyz\n\n", {"xyz\n", ""}, ""},
        KeyboardCase{"EmptyFirstLine", '#', "\rmore\r", {""}, "more\r"},
        KeyboardCase{"TenCharacters", -1, "0123456789\n\n", {"01234567", "89\n", ""}, ""},
        KeyboardCase{
            "FourShortLinesFillABlock", '#', "a\rb\rc\rd\re\r\r", {"a\nb\nc\nd\n"}, "e\r\r"},
        KeyboardCase{"ClearEndOfInputEndsTheText", -1, "abc\n", {"abc\n", ""}, ""},
        KeyboardCase{"ClearLastLineWithoutLineFeed", -1, "abc", {"abc\n", ""}, ""},
        // The limit ends the line; the Enter after it reads as the empty line.
        KeyboardCase{"MaskedAtTheLimit", '#', line_at_limit + "\r",
                     split_blocks(line_at_limit + "\n"), ""},
        // One past the limit comes back whole; the line feed then reads as an empty line.
        KeyboardCase{"ClearOnePastTheLimit", -1, line_past_limit + "\n",
                     split_blocks(line_past_limit + "\n"), ""},
        // The longest line arriving while 7 bytes are held: limit + 9 bytes at once.
        KeyboardCase{"ClearOnePastTheLimitAfterSevenHeld", -1, "abcdef\n" + line_past_limit + "\n",
                     split_blocks("abcdef\n" + line_past_limit + "\n"), ""}),
    [](const ::testing::TestParamInfo<KeyboardCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(BlockSource, BulkFormHandsOutNothingAfterAKeyboardSetUp) {
  fake::set_input("abcdefghijklmnop\r\r");
  block_source_set_up_keyboard('#');
  std::uint8_t* blocks = nullptr;
  EXPECT_EQ(read_blocks(&blocks, 4), 0u);
  std::uint8_t b[block];
  EXPECT_EQ(read_block(b), 8);
  EXPECT_EQ(as_string(b, block), "abcdefgh");
}

// Each set-up call fixes the mode of the calls after it, whatever came before.
TEST_F(BlockSource, TheModeIsTheLastSetUpsOwn) {
  fake::set_input("typed text\r\r");
  fake::put_file("in", pattern(3 * block));
  platform::Stream* in = platform::stream_open("in", platform::StreamMode::read);
  block_source_set_up_keyboard('#');
  block_source_set_up_file(in);
  std::uint8_t* blocks = nullptr;
  ASSERT_EQ(read_blocks(&blocks, 4), 2u);
  EXPECT_EQ(as_string(blocks, 2 * block), pattern(3 * block).substr(0, 2 * block));
  block_source_set_up_keyboard('#');
  EXPECT_EQ(read_blocks(&blocks, 4), 0u);
  std::uint8_t b[block];
  EXPECT_EQ(read_block(b), 8);
  EXPECT_EQ(as_string(b, block), "typed te");
}

TEST_F(BlockSource, KeyboardConsoleFailureIsFatal808WithTheLineWiped) {
  // The first line is held when the second one fails: the exit wipes both.
  fake::set_input("abc\rsecret text");
  block_source_set_up_keyboard('#');
  std::uint8_t b[block];
  EXPECT_EQ(FAKE_RUN(read_block(b)), 1);
  platform::msg_flush();
  EXPECT_NE(fake::seen.message_output.find("(808) error: Error reading console, quitting\n"),
            std::string::npos);
  EXPECT_EQ(std::string(block_source_line_buffer(), block_source_line_bytes),
            std::string(block_source_line_bytes, '\0'));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(typed_text_buffer.typed_text), typed_text_bytes),
      std::string(typed_text_bytes, '\0'));
}

}  // namespace

// ---- the bulk form that keeps one full block behind

namespace {

// What is left of the input, by single blocks, each cut to its count.
std::string rest_in_single_blocks() {
  std::string out;
  for (;;) {
    std::uint8_t b[block];
    const int k = read_block(b);
    out += as_string(b, static_cast<std::size_t>(k));
    if (k < 8) return out;
  }
}

}  // namespace

TEST_F(BlockSource, FollowedBlocksAlwaysLeaveAFullBlockBehind) {
  const std::size_t chunk = block_source_chunk_bytes;
  for (std::size_t length :
       {std::size_t{0}, std::size_t{8}, std::size_t{16}, std::size_t{17}, std::size_t{24},
        chunk - 8, chunk, chunk + 8, chunk + 13, 2 * chunk + 3}) {
    fake::reset();
    const std::string data = pattern(length);
    fake::put_file("in", data);
    platform::Stream* in = platform::stream_open("in", platform::StreamMode::read);
    block_source_set_up_file(in);
    std::string out;
    for (std::size_t max : {std::size_t{1}, std::size_t{3}, std::size_t{100000}}) {
      for (;;) {
        std::uint8_t* blocks = nullptr;
        const std::size_t n = read_blocks(&blocks, max);
        if (n == 0) break;
        ASSERT_LE(n, max);
        out += as_string(blocks, n * block);
        // A whole block of input must still follow what was handed out.
        ASSERT_LE(out.size() + block, length) << "length " << length;
      }
      std::uint8_t b[block];
      const int k = read_block(b);
      out += as_string(b, static_cast<std::size_t>(k));
      if (k < 8) break;
    }
    out += rest_in_single_blocks();
    EXPECT_TRUE(out == data) << "length " << length;
  }
}

// ---- the bulk form that reads into the caller's buffers

// As a pass lends its slots: a few buffers in turn, each changed in place after
// the blocks in it were handed out, and wiped once the source has been told it is
// done with them. What comes out is the file, and after the chunk of the set-up
// every batch lies at the start of the buffer lent for it: read there, not copied.
TEST_F(BlockSource, ReadIntoLentBuffersHandsOutTheFileWithoutCopies) {
  const std::size_t c = block_source_chunk_bytes;
  for (std::size_t length : {std::size_t{16}, std::size_t{24}, c - 8, c, c + 1, c + 8, c + 15,
                             c + 16, 2 * c, 2 * c + 17, 3 * c + 8, 4 * c + 5}) {
    fake::reset();
    const std::string data = pattern(length);
    fake::put_file("in", data);
    platform::Stream* in = platform::stream_open("in", platform::StreamMode::read);
    block_source_set_up_file(in);
    std::vector<std::vector<std::uint8_t>> lent(
        3, std::vector<std::uint8_t>(block_source_buffer_bytes));
    std::string out;
    std::size_t copied_batches = 0;
    for (std::size_t call = 0;; ++call) {
      std::uint8_t* buffer = lent[call % lent.size()].data();
      std::uint8_t* blocks = nullptr;
      const std::size_t n = read_blocks_into(buffer, &blocks, c / block);
      if (n == 0) break;
      ASSERT_LE(n, c / block);
      if (blocks != buffer) ++copied_batches;
      out += as_string(blocks, n * block);
      ASSERT_LE(out.size() + block, length) << "length " << length;
      // The pass deciphers the handed-out blocks in place.
      for (std::size_t i = 0; i < n; ++i) scramble(blocks + i * block);
    }
    read_blocks_into_end();
    for (std::vector<std::uint8_t>& b : lent) std::memset(b.data(), 0xEE, b.size());
    out += rest_in_single_blocks();
    EXPECT_TRUE(out == data) << "length " << length;
    EXPECT_LE(copied_batches, 1u) << "length " << length;
  }
}
