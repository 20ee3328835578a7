// MD5 (RFC 1321) with a one-shot digest, md5_digest, which is the only entry point
// the rest of the system uses: to hash a pass-phrase into the 16-byte key and the
// 32-byte entropy pool into the initialisation vector.
//
// Byte order: message blocks are read as 16 little-endian words; the bit count is
// appended least significant byte first; the digest is the four state words, A
// first, each least significant byte first. The module keeps no state; md5_final
// clears the context so that neither the text nor the digest stays behind. Nothing
// here prints; md5_digest returns 0 (done) or 1 (length outside 4..1023, output
// untouched).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t md5_digest_bytes = 16;
constexpr std::size_t md5_block_bytes = 64;

struct Md5Context {
  std::uint32_t state[4];                // chaining values A to D
  std::uint32_t bit_count[2];            // message bits taken in, low word first, modulo 2^64
  std::uint8_t buffer[md5_block_bytes];  // bytes not yet compressed; also the block compressed
};

// REQUIRES: 4 <= length <= 1023, else returns 1 and writes nothing.
std::int16_t md5_digest(const std::uint8_t* data, std::int16_t length,
                        std::uint8_t digest[md5_digest_bytes]);

void md5_init(Md5Context& context);  // buffer is not touched
void md5_update(Md5Context& context, const std::uint8_t* data, std::uint32_t length);
void md5_final(std::uint8_t digest[md5_digest_bytes], Md5Context& context);
// The compression function on one block, added into state.
void md5_transform(std::uint32_t state[4], const std::uint8_t block[md5_block_bytes]);
