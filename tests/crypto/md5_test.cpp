/*
 * Checks MD5 through both of its entries: the streaming init, update and final calls, and
 * md5_digest, which takes a whole message of 4 to 1023 bytes and refuses other lengths. Expected
 * digests come from a vector file and from OpenSSL. The last tests look inside the context, at its
 * starting state, its bit count and what is left after the final call.
 */
#include "crypto/md5.h"

#include <array>
#include <cstring>
#include <limits>

#include "crypto_test_support.h"

namespace {

using crypto_test::Bytes;
using crypto_test::from_hex;

// split must not exceed the message size, or the second length would wrap around. A split at 0 or
// at the end makes one of the updates empty, which must change nothing.
Bytes streamed_digest(const Bytes& message, std::size_t split) {
  Md5Context context;
  md5_init(context);
  md5_update(context, message.data(), static_cast<std::uint32_t>(split));
  md5_update(context, message.data() + split, static_cast<std::uint32_t>(message.size() - split));
  std::uint8_t digest[md5_digest_bytes];
  md5_final(digest, context);
  return Bytes(digest, digest + md5_digest_bytes);
}

// An empty message goes from init straight to final, with no update at all.
Bytes byte_by_byte_digest(const Bytes& message) {
  Md5Context context;
  md5_init(context);
  for (const std::uint8_t b : message) {
    md5_update(context, &b, 1);
  }
  std::uint8_t digest[md5_digest_bytes];
  md5_final(digest, context);
  return Bytes(digest, digest + md5_digest_bytes);
}

// Every vector through init/update/final, whole, byte by byte and split at every
// offset; those of 4..1023 bytes through md5_digest too, the others must be refused
// by it with the output left as it was.
TEST(Md5Vectors, AllVectorsThroughEveryEntry) {
  const auto rows = crypto_test::read_vectors("md5.txt");
  EXPECT_EQ(rows.size(), 16u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const std::size_t length = std::stoul(row[0]);
    const Bytes expected = from_hex(row[1]);
    const Bytes message = from_hex(row[2]);
    SCOPED_TRACE("length " + row[0]);
    // The length column guards the hex column: a message damaged in the file is reported as such
    // and not as a wrong digest.
    ASSERT_EQ(message.size(), length);
    for (std::size_t split = 0; split <= length; ++split) {
      ASSERT_EQ(streamed_digest(message, split), expected) << "split at " << split;
    }
    EXPECT_EQ(byte_by_byte_digest(message), expected);

    std::array<std::uint8_t, md5_digest_bytes> digest;
    // A known pattern, so that a refused call can be seen to have left the output alone.
    digest.fill(0xA5);
    const std::int16_t result =
        md5_digest(message.data(), static_cast<std::int16_t>(length), digest.data());
    if (length >= 4 && length <= 1023) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(Bytes(digest.begin(), digest.end()), expected);
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(Bytes(digest.begin(), digest.end()), Bytes(md5_digest_bytes, 0xA5));
    }
  }
}

TEST(Md5Digest, RefusesLengthsOutsideFourTo1023AndLeavesOutputUntouched) {
  // Longer than 1024, so the first length past the upper limit is refused for its value while the
  // data for it is there.
  const Bytes data(2048, 0x61);
  for (const std::int16_t length :
       {std::int16_t{3}, std::int16_t{1024}, std::int16_t{0}, std::int16_t{-1}, std::int16_t{-4},
        std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()}) {
    std::array<std::uint8_t, md5_digest_bytes> digest;
    digest.fill(0x5C);
    EXPECT_EQ(md5_digest(data.data(), length, digest.data()), 1) << length;
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), Bytes(md5_digest_bytes, 0x5C)) << length;
  }
}

TEST(Md5Oracle, RandomLengthsMatchOpenSsl) {
  std::mt19937 rng(1321);
  // Padding adds a 0x80 byte and an 8-byte count: 55 + 1 + 8 = 64 just fits one block, while 56
  // needs a second. 119 and 120 are the same pair one block later; the others lie at block borders
  // and the ends of the range.
  std::vector<std::size_t> lengths{4, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1023};
  for (int i = 0; i < 500; ++i) {
    // rng() % 1020 is 0 to 1019, so lengths stay within 4 to 1023.
    lengths.push_back(4 + rng() % 1020);
  }
  for (const std::size_t length : lengths) {
    const Bytes data = crypto_test::random_bytes(rng, length);
    const Bytes copy = data;
    std::uint8_t digest[md5_digest_bytes];
    ASSERT_EQ(md5_digest(data.data(), static_cast<std::int16_t>(length), digest), 0);
    ASSERT_EQ(Bytes(digest, digest + md5_digest_bytes), crypto_test::openssl_md5(data))
        << "length " << length;
    // The message is input only and must come back unchanged.
    ASSERT_EQ(data, copy);
  }
}

TEST(Md5Final, LeavesTheContextAllZero) {
  for (const std::size_t length : {0u, 3u, 55u, 56u, 64u, 100u}) {
    Md5Context context;
    // Init leaves the buffer as it is, so without this fill the zeros found at the end might have
    // been there from the start.
    std::memset(&context, 0xCC, sizeof context);
    md5_init(context);
    const Bytes data(length, 0x42);
    md5_update(context, data.data(), static_cast<std::uint32_t>(length));
    std::uint8_t digest[md5_digest_bytes];
    md5_final(digest, context);
    // Read as raw bytes, so the check covers the whole object, whatever members it has.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&context);
    EXPECT_EQ(Bytes(bytes, bytes + sizeof context), Bytes(sizeof context, 0)) << length;
  }
}

TEST(Md5Init, SetsStateAndCountButNotTheBuffer) {
  Md5Context context;
  std::memset(&context, 0xCC, sizeof context);
  md5_init(context);
  // The four starting words that the MD5 standard gives.
  EXPECT_EQ(context.state[0], 0x67452301u);
  EXPECT_EQ(context.state[1], 0xefcdab89u);
  EXPECT_EQ(context.state[2], 0x98badcfeu);
  EXPECT_EQ(context.state[3], 0x10325476u);
  EXPECT_EQ(context.bit_count[0], 0u);
  EXPECT_EQ(context.bit_count[1], 0u);
  EXPECT_EQ(Bytes(context.buffer, context.buffer + md5_block_bytes), Bytes(md5_block_bytes, 0xCC));
}

// The count is in bits, low word first, and a short update only buffers.
TEST(Md5Update, CountsBitsAndBuffersPartialBlocks) {
  Md5Context context;
  md5_init(context);
  const Bytes data(130, 0x33);
  md5_update(context, data.data(), 10);
  EXPECT_EQ(context.bit_count[0], 80u);
  EXPECT_EQ(context.state[0], 0x67452301u);  // nothing compressed yet
  // 10 + 120 = 130 bytes, or 1040 bits: two full blocks are compressed, which changes the state,
  // and 2 bytes stay buffered.
  md5_update(context, data.data(), 120);
  EXPECT_EQ(context.bit_count[0], 1040u);
  EXPECT_EQ(context.bit_count[1], 0u);
  EXPECT_NE(context.state[0], 0x67452301u);
}

}  // namespace
