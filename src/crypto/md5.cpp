// MD5 as RFC 1321 defines it, with the buffering and clearing this system fixes.
#include "crypto/md5.h"

#include "base/bytes.h"

namespace {

constexpr std::uint32_t md5_initial_state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    to[i] = from[i];
  }
}

}  // namespace

// The four round functions, in the forms with the fewest operations (F and G as
// selections through XOR), equal bit for bit to the RFC's.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
#define MD5_STEP(f, a, b, c, d, word, constant, shift) \
  (a) += f(b, c, d) + (word) + (constant);             \
  (a) = ((a) << (shift) | (a) >> (32 - (shift))) + (b)

/* see md5.h */
void md5_transform(std::uint32_t state[4], const std::uint8_t block[md5_block_bytes]) {
  std::uint32_t x[16];
  for (std::size_t i = 0; i < 16; ++i) {
    x[i] = static_cast<std::uint32_t>(block[4 * i]) |
           static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
  }
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];
  // Round 1
  MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);
  // Round 2
  MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);
  // Round 3
  MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);
  // Round 4
  MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // x is a word-by-word copy of the message (a pass-phrase, for the key).
  secure_wipe(x, sizeof x);
}

#undef MD5_STEP
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F

/* see md5.h */
void md5_init(Md5Context& context) {
  for (std::size_t i = 0; i < 4; ++i) {
    context.state[i] = md5_initial_state[i];
  }
  context.bit_count[0] = 0;
  context.bit_count[1] = 0;
}

/* see md5.h */
void md5_update(Md5Context& context, const std::uint8_t* data, std::uint32_t length) {
  const std::uint32_t old = context.bit_count[0];
  context.bit_count[0] = old + (length << 3);
  if (context.bit_count[0] < old) {
    ++context.bit_count[1];
  }
  context.bit_count[1] += length >> 29;

  std::size_t remaining = length;
  const std::size_t held = (old >> 3) % md5_block_bytes;
  if (held != 0) {
    const std::size_t room = md5_block_bytes - held;
    if (remaining < room) {
      copy_bytes(context.buffer + held, data, remaining);
      return;
    }
    copy_bytes(context.buffer + held, data, room);
    md5_transform(context.state, context.buffer);
    data += room;
    remaining -= room;
  }
  // Every block goes through buffer, so the compression reads only memory that
  // md5_final clears, never the caller's data in place.
  while (remaining >= md5_block_bytes) {
    copy_bytes(context.buffer, data, md5_block_bytes);
    md5_transform(context.state, context.buffer);
    data += md5_block_bytes;
    remaining -= md5_block_bytes;
  }
  copy_bytes(context.buffer, data, remaining);
}

/* see md5.h */
void md5_final(std::uint8_t digest[md5_digest_bytes], Md5Context& context) {
  constexpr std::size_t length_at = md5_block_bytes - 8;
  const std::size_t held = (context.bit_count[0] >> 3) % md5_block_bytes;
  context.buffer[held] = 0x80;
  std::size_t position = held + 1;
  if (md5_block_bytes - position < 8) {
    for (; position < md5_block_bytes; ++position) {
      context.buffer[position] = 0;
    }
    md5_transform(context.state, context.buffer);
    position = 0;
  }
  for (; position < length_at; ++position) {
    context.buffer[position] = 0;
  }
  store_le32(context.buffer + length_at, context.bit_count[0]);
  store_le32(context.buffer + length_at + 4, context.bit_count[1]);
  md5_transform(context.state, context.buffer);
  for (std::size_t i = 0; i < 4; ++i) {
    store_le32(digest + 4 * i, context.state[i]);
  }
  // A volatile wipe: in md5_digest the context is a local about to die, where a
  // plain clearing loop could be dropped as a dead store.
  secure_wipe(&context, sizeof context);
}

/* see md5.h */
std::int16_t md5_digest(const std::uint8_t* data, std::int16_t length,
                        std::uint8_t digest[md5_digest_bytes]) {
  if (length < 4 || length > 1023) {
    return 1;
  }
  Md5Context context;
  md5_init(context);
  md5_update(context, data, static_cast<std::uint32_t>(length));
  md5_final(digest, context);
  return 0;
}
