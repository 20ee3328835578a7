/*
 * Checks Blowfish key set-up, the block operations and the CBC bulk forms against results obtained
 * another way. The initial table is compared with digits of pi computed here, and the block
 * operations with vector files and with OpenSSL. The key folding and CBC tests then build their
 * expected values from the block operations, so a failure there is best read after the vector
 * tests. Block data is in the order the block functions take, so published and OpenSSL values pass
 * through swap_halves.
 */
#include "crypto/blowfish.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "crypto/blowfish_detail.h"
#include "crypto_test_support.h"

namespace {

using crypto_test::Bytes;
using crypto_test::from_hex;
using crypto_test::swap_halves;

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a refused key
// the caller still gets the schedule and the test goes on, marked as failed.
KeySchedule keyed(const Bytes& key) {
  KeySchedule schedule;
  EXPECT_EQ(blowfish_init(schedule, key.data(), static_cast<std::int16_t>(key.size())), 0);
  return schedule;
}

// Compares the words array alone, byte for byte; 32-bit words in an array have no padding that
// could differ.
bool same_schedule(const KeySchedule& a, const KeySchedule& b) {
  return std::memcmp(a.words, b.words, sizeof a.words) == 0;
}

// Fraction of pi as 32-bit words, most significant first, by Machin's formula
// pi = 16 atan(1/5) - 4 atan(1/239) in fixed point: word 0 is the integer part,
// the rest the fraction, with a few guard words to absorb truncation.
class FixedPoint {
 public:
  explicit FixedPoint(std::size_t words) : w_(words, 0) {}
  static FixedPoint one(std::size_t words) {
    FixedPoint x(words);
    x.w_[0] = 1;
    return x;
  }
  // Long division from the most significant word down; d must not be zero. The remainder stays
  // below d, so each quotient fits 32 bits. One divided by 5 gives word 0 = 0 with remainder 1,
  // then 2^32 / 5 = 0x33333333 with remainder 1 again, and so on.
  void divide(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (std::size_t i = lead_; i < w_.size(); ++i) {
      const std::uint64_t cur = rem << 32 | w_[i];
      w_[i] = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
    // Leading words that became zero are skipped by the next division. The quotient can only
    // shrink, so they stay zero, and this is also what lets zero() become true.
    while (lead_ < w_.size() && w_[lead_] == 0) {
      ++lead_;
    }
  }
  // Works from the least significant word up. The product plus carry is at most (2^32 - 1) * 2^32,
  // so it fits 64 bits; a carry out of word 0 is dropped.
  void multiply(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (std::size_t i = w_.size(); i-- > 0;) {
      const std::uint64_t cur = std::uint64_t{w_[i]} * m + carry;
      w_[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    // A carry may have filled a word that was zero, so the skip starts over.
    lead_ = 0;
  }
  // Adds or subtracts o, which must have at least as many words as this number.
  void add(const FixedPoint& o, bool subtract) {
    std::int64_t carry = 0;
    for (std::size_t i = w_.size(); i-- > 0;) {
      const std::int64_t cur =
          std::int64_t{w_[i]} + (subtract ? -1 : 1) * std::int64_t{o.w_[i]} + carry;
      w_[i] = static_cast<std::uint32_t>(cur);
      // A negative result borrows one from the next higher word. The lowest possible value, 0 -
      // (2^32 - 1) - 1 = -2^32, leaves the word 0 and still borrows just one.
      carry = cur < 0 ? -1 : (cur >> 32);
    }
    lead_ = 0;
  }
  // Rests on lead_, which only divide moves forward: a number just constructed as zero gives false
  // until it has been divided.
  bool zero() const { return lead_ == w_.size(); }
  std::uint32_t word(std::size_t i) const { return w_[i]; }

 private:
  std::vector<std::uint32_t> w_;
  // All words before this index are zero; words from it on may be zero too.
  std::size_t lead_ = 0;
};

// Sums 1/x - 1/(3x^3) + 1/(5x^5) - ...; for x = 5 that is 1/5 - 1/375 + 1/15625. power holds
// 1/x^(2k+1) and the loop ends when truncation has brought it to zero. x * x must fit 32 bits, as
// 239 * 239 = 57121 does.
FixedPoint arctan_inverse(std::uint32_t x, std::size_t words) {
  FixedPoint sum(words);
  FixedPoint power = FixedPoint::one(words);
  power.divide(x);
  for (std::uint32_t k = 0; !power.zero(); ++k) {
    // Divided as a copy, since power must go on to the next round without the factor 2k + 1.
    FixedPoint term = power;
    term.divide(2 * k + 1);
    sum.add(term, k % 2 == 1);
    power.divide(x * x);
  }
  return sum;
}

TEST(BlowfishTable, IsTheHexadecimalFractionOfPi) {
  // One integer word, the words to compare, and four guard words that are never compared.
  const std::size_t words = 1 + schedule_words + 4;
  FixedPoint pi = arctan_inverse(5, words);
  pi.multiply(4);
  FixedPoint small = arctan_inverse(239, words);
  // Taken before the second multiplication by 4, so pi is 4 * (4 atan(1/5) - atan(1/239)), which
  // is the formula with the common factor taken out.
  pi.add(small, true);
  pi.multiply(4);
  // The table holds the fraction only, hence the offset of one below; the integer part is checked
  // first to show that the arithmetic itself came out right.
  ASSERT_EQ(pi.word(0), 3u);
  for (std::size_t i = 0; i < schedule_words; ++i) {
    ASSERT_EQ(blowfish_initial_table[i], pi.word(i + 1)) << "word " << i;
  }
}

// Each published vector, with the halves of plaintext and ciphertext byte-swapped
// into this system's order and the key passed as published.
void check_vector_file(const char* name, std::size_t expected_rows) {
  const auto rows = crypto_test::read_vectors(name);
  // Without the count, a file cut short would pass on the rows it still has.
  EXPECT_EQ(rows.size(), expected_rows);
  for (const auto& row : rows) {
    // The parentheses make the right-hand side a std::string first; name and the literal are both
    // char pointers and cannot be added.
    SCOPED_TRACE(name + (": " + row[0] + " " + row[1]));
    ASSERT_EQ(row.size(), 3u);
    const Bytes key = from_hex(row[0]);
    const Bytes plain = swap_halves(from_hex(row[1]));
    const Bytes cipher = swap_halves(from_hex(row[2]));
    const KeySchedule schedule = keyed(key);
    std::uint8_t out[block_bytes];
    blowfish_encrypt(schedule, plain.data(), out);
    EXPECT_EQ(Bytes(out, out + block_bytes), cipher);
    blowfish_decrypt(schedule, cipher.data(), out);
    EXPECT_EQ(Bytes(out, out + block_bytes), plain);
  }
}

TEST(BlowfishVectors, EightByteKeys) { check_vector_file("blowfish_ecb.txt", 34); }
TEST(BlowfishVectors, KeyLengthsOneTo56) { check_vector_file("blowfish_keylen.txt", 66); }

TEST(BlowfishInit, RefusesLengthsOutsideOneTo56) {
  // Longer than the longest key, so that lengths 57 and 64 still lie inside the array.
  const std::array<std::uint8_t, 64> key{};
  for (const std::int16_t length :
       {std::int16_t{0}, std::int16_t{57}, std::int16_t{64}, std::int16_t{-1}, std::int16_t{-56},
        std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()}) {
    KeySchedule schedule;
    EXPECT_EQ(blowfish_init(schedule, key.data(), length), 1) << length;
  }
  // Both ends of the accepted range, so the refusals above cannot come from a range drawn too
  // narrow.
  for (const std::int16_t length : {std::int16_t{1}, std::int16_t{56}}) {
    KeySchedule schedule;
    EXPECT_EQ(blowfish_init(schedule, key.data(), length), 0) << length;
  }
}

TEST(BlowfishInit, BytesBeyondTheLengthHaveNoEffect) {
  std::mt19937 rng(7);
  for (std::int16_t length = 1; length <= 56; ++length) {
    Bytes key = crypto_test::random_bytes(rng, 64);
    KeySchedule first;
    ASSERT_EQ(blowfish_init(first, key.data(), length), 0);
    for (std::size_t i = static_cast<std::size_t>(length); i < key.size(); ++i) {
      // Complementing changes every bit of each byte past the length, so a set-up that read even
      // one of them would see another value.
      key[i] = static_cast<std::uint8_t>(~key[i]);
    }
    KeySchedule second;
    ASSERT_EQ(blowfish_init(second, key.data(), length), 0);
    EXPECT_TRUE(same_schedule(first, second)) << "length " << length;
  }
}

// Runs the 521 encryptions of key set-up from a given folded P-array, so that a
// test can state which words the folding of a key must give.
KeySchedule expand_from_folded(const std::array<std::uint32_t, 18>& p) {
  KeySchedule schedule;
  std::copy(blowfish_initial_table, blowfish_initial_table + schedule_words, schedule.words);
  // Replaces the first 18 words, the P-array; the S-box words after them stay as in the table.
  std::copy(p.begin(), p.end(), schedule.words);
  std::uint8_t block[block_bytes] = {};
  for (std::size_t i = 0; i < schedule_words; i += 2) {
    // One block runs through all the encryptions, and each uses the words already replaced by the
    // ones before it, so the order of this loop is part of the result.
    blowfish_encrypt(schedule, block, block);
    // The block functions give each half least significant byte first: bytes 78 56 34 12 make
    // 0x12345678. The top byte is cast before its shift, since as an int it could reach the sign
    // bit.
    schedule.words[i] = static_cast<std::uint32_t>(block[0] | block[1] << 8 | block[2] << 16) |
                        static_cast<std::uint32_t>(block[3]) << 24;
    schedule.words[i + 1] = static_cast<std::uint32_t>(block[4] | block[5] << 8 | block[6] << 16) |
                            static_cast<std::uint32_t>(block[7]) << 24;
  }
  return schedule;
}

TEST(BlowfishInit, FoldsKeyBytesCyclingAcrossWords) {
  // fold gives the word that key set-up must XOR into P[i].
  struct Case {
    Bytes key;
    std::uint32_t (*fold)(std::size_t i, const Bytes& key);
  };
  // A one-byte key fills all four bytes of each word: 0x5A gives 0x5A5A5A5A.
  const auto byte_repeated = [](std::size_t, const Bytes& key) {
    return std::uint32_t{key[0]} * 0x01010101u;
  };
  // Key bytes p..p+3 modulo the length, first byte most significant, unsigned.
  const auto cycled = [](std::size_t i, const Bytes& key) {
    std::uint32_t w = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      w = w << 8 | key[(4 * i + j) % key.size()];
    }
    return w;
  };
  // Bytes of 0x80 and above show up a key byte taken as signed, whose extension would spoil the
  // bytes before it. Lengths 5 and 7 are no multiple of 4, so the cycle runs across word borders:
  // with the 7-byte key, P[4] takes bytes 2 to 5, 0x7F81FE00.
  const Case cases[] = {
      {{0x00}, byte_repeated},
      {{0x5A}, byte_repeated},
      {{0x80}, byte_repeated},
      {{0xFF}, byte_repeated},
      {{0x01, 0x02, 0x03, 0x04, 0x05}, cycled},
      {{0x80, 0xFF, 0x7F, 0x81, 0xFE, 0x00, 0x90}, cycled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(crypto_test::to_hex(c.key.data(), c.key.size()));
    std::array<std::uint32_t, 18> p{};
    for (std::size_t i = 0; i < p.size(); ++i) {
      p[i] = blowfish_initial_table[i] ^ c.fold(i, c.key);
    }
    EXPECT_TRUE(same_schedule(keyed(c.key), expand_from_folded(p)));
  }
  // With a 5-byte key P[1] takes key bytes 4, 0, 1, 2.
  EXPECT_EQ(cycled(1, Bytes{0x01, 0x02, 0x03, 0x04, 0x05}), 0x05010203u);
}

// Key set-up must start from the initial table again; folding the second key into the first key's
// words would give another schedule.
TEST(BlowfishInit, RekeyingReplacesTheWholeSchedule) {
  KeySchedule schedule = keyed(from_hex("0123456789ABCDEF"));
  ASSERT_EQ(blowfish_init(schedule, from_hex("F0E1D2").data(), 3), 0);
  EXPECT_TRUE(same_schedule(schedule, keyed(from_hex("F0E1D2"))));
}

// Random keys of every length against OpenSSL; each block also checks that
// decryption undoes encryption and that in-place use gives the same bytes.
TEST(BlowfishOracle, RandomKeysAndBlocksMatchOpenSsl) {
  crypto_test::load_openssl_providers();
  std::mt19937 rng(20241222);
  for (int trial = 0; trial < 3000; ++trial) {
    // Lengths run 1 to 56 and start over, so 3000 trials use each length at least 53 times.
    const std::size_t key_length = 1 + static_cast<std::size_t>(trial) % 56;
    const Bytes key = crypto_test::random_bytes(rng, key_length);
    const Bytes block = crypto_test::random_bytes(rng, block_bytes);
    SCOPED_TRACE(crypto_test::to_hex(key.data(), key.size()));
    const KeySchedule schedule = keyed(key);

    // Swapped on the way in and again on the way out, as OpenSSL uses the other byte order.
    const Bytes expected = swap_halves(crypto_test::openssl_bf_ecb(key, swap_halves(block), true));
    std::uint8_t out[block_bytes];
    blowfish_encrypt(schedule, block.data(), out);
    ASSERT_EQ(Bytes(out, out + block_bytes), expected);

    Bytes in_place = block;
    blowfish_encrypt(schedule, in_place.data(), in_place.data());
    ASSERT_EQ(in_place, expected);
    blowfish_decrypt(schedule, in_place.data(), in_place.data());
    ASSERT_EQ(in_place, block);
    blowfish_decrypt(schedule, expected.data(), out);
    ASSERT_EQ(Bytes(out, out + block_bytes), block);
  }
}

// The bulk forms against the block operations chained by hand.
Bytes chain_by_blocks(const KeySchedule& schedule, const Bytes& iv, const Bytes& data,
                      bool encrypt) {
  // data must be whole blocks and iv exactly one block; the loop below reads full blocks without
  // checking.
  Bytes out(data.size());
  std::uint8_t prev[block_bytes];
  std::copy(iv.begin(), iv.end(), prev);
  for (std::size_t i = 0; i < data.size(); i += block_bytes) {
    std::uint8_t block[block_bytes];
    if (encrypt) {
      for (std::size_t j = 0; j < block_bytes; ++j) {
        block[j] = data[i + j] ^ prev[j];
      }
      blowfish_encrypt(schedule, block, &out[i]);
      // In both directions the next block is chained to ciphertext: the output when encrypting,
      // the input when decrypting.
      std::copy(&out[i], &out[i] + block_bytes, prev);
    } else {
      blowfish_decrypt(schedule, &data[i], block);
      for (std::size_t j = 0; j < block_bytes; ++j) {
        out[i + j] = block[j] ^ prev[j];
      }
      std::copy(&data[i], &data[i] + block_bytes, prev);
    }
  }
  return out;
}

using BulkForm = void (*)(const KeySchedule&, std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                          std::size_t);
// encrypt picks the direction of the reference chain and tells which side of the call is the
// ciphertext.
struct BulkCase {
  const char* name;
  BulkForm form;
  bool encrypt;
};
// The public forms take the BMI1 path on CPUs that have it; the portable ones
// are what every other CPU runs.
const BulkCase bulk_cases[] = {
    {"cbc_encrypt", blowfish_cbc_encrypt, true},
    {"cbc_decrypt", blowfish_cbc_decrypt, false},
    {"cbc_encrypt_portable", crypto_detail::blowfish_cbc_encrypt_portable, true},
    {"cbc_decrypt_portable", crypto_detail::blowfish_cbc_decrypt_portable, false},
};

TEST(BlowfishCbc, BulkFormsEqualChainedBlockOperations) {
  std::mt19937 rng(99);
  const KeySchedule schedule = keyed(crypto_test::random_bytes(rng, 16));
  const Bytes iv = crypto_test::random_bytes(rng, block_bytes);
  // The decryption works in groups of five blocks (the encryption in none): no
  // group, one, two and three of them, each with every tail; 8191 is a large odd
  // count.
  constexpr std::size_t group = 5;
  std::vector<std::size_t> counts;
  for (std::size_t n = 0; n <= 3 * group + 1; ++n) {
    counts.push_back(n);
  }
  counts.push_back(8191);
  for (const BulkCase& c : bulk_cases) {
    for (const std::size_t blocks : counts) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", " << blocks << " blocks, in place " << in_place);
        const Bytes data = crypto_test::random_bytes(rng, blocks * block_bytes);
        const Bytes expected = chain_by_blocks(schedule, iv, data, c.encrypt);
        const Bytes& cipher = c.encrypt ? expected : data;
        // What the chain must hold after the call: the last ciphertext block, or the IV unchanged
        // when there were no blocks.
        const Bytes last_cipher =
            blocks == 0 ? iv : Bytes(cipher.end() - block_bytes, cipher.end());
        Bytes chain = iv;
        Bytes buffer = data;
        Bytes separate(data.size() + 1, 0xEE);  // one byte more: nothing written past the end
        std::uint8_t* out = in_place ? buffer.data() : separate.data();
        c.form(schedule, chain.data(), buffer.data(), out, blocks);
        EXPECT_EQ(Bytes(out, out + data.size()), expected);
        EXPECT_EQ(chain, last_cipher);
        // In place the input is overwritten by design and separate is not used, so these checks
        // hold only for the two-buffer call.
        if (!in_place) {
          EXPECT_EQ(buffer, data);
          EXPECT_EQ(separate.back(), 0xEE);
        }
      }
    }
  }
}

// Chunked calls, as the passes make them, continue the chain exactly.
TEST(BlowfishCbc, ChunkedCallsContinueTheChain) {
  std::mt19937 rng(5);
  const KeySchedule schedule = keyed(crypto_test::random_bytes(rng, 8));
  const Bytes iv = crypto_test::random_bytes(rng, block_bytes);
  const Bytes data = crypto_test::random_bytes(rng, 37 * block_bytes);
  const Bytes expected_cipher = chain_by_blocks(schedule, iv, data, true);
  Bytes cipher = data;
  Bytes plain = expected_cipher;
  Bytes enc_chain = iv;
  Bytes dec_chain = iv;
  // Steps of 1, 3, 5, 7, 9 and 11 blocks reach block 36; the next, 13, is cut to the one block
  // left. Some chunks are shorter than a decryption group and others leave a tail after one.
  for (std::size_t at = 0, step = 1; at < 37; at += step, step += 2) {
    const std::size_t n = std::min<std::size_t>(step, 37 - at);
    // Each direction keeps a chain of its own, which the call leaves ready for the next chunk.
    blowfish_cbc_encrypt(schedule, enc_chain.data(), &cipher[at * 8], &cipher[at * 8], n);
    blowfish_cbc_decrypt(schedule, dec_chain.data(), &plain[at * 8], &plain[at * 8], n);
  }
  EXPECT_EQ(cipher, expected_cipher);
  EXPECT_EQ(plain, data);
}

}  // namespace
