// Blowfish, the 64-bit block cipher with 16 rounds and keys of 1 to 56 bytes,
// exactly as published, with this system's byte order.
//
// Byte order: a block's bytes 0..3 are the left half L and bytes 4..7 the right
// half R, each least significant byte first. (Published vectors write each half
// most significant byte first; on the word level nothing differs.) This fixes the
// byte order of every encrypted file.
//
// The module keeps no state and allocates nothing: the caller owns the schedule
// and wipes it. Nothing here prints or ends the run; results are 0 (done) and 1
// (length out of range).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t block_bytes = 8;
constexpr std::size_t schedule_words = 1042;  // 18 P-array words, then 4 S-boxes of 256

// The Blowfish working state: P[0..17], then S-box 1 to 4, one contiguous array,
// because key set-up fills it as one run of 521 word pairs.
struct KeySchedule {
  std::uint32_t words[schedule_words];
};

// The standard initial table (the hexadecimal digits of pi), read only.
extern const std::uint32_t blowfish_initial_table[schedule_words];

// Sets up schedule for the first length bytes of key (unsigned bytes, cycled
// across word boundaries). Returns 0, or 1 when length is outside 1..56; the
// schedule is then not keyed and must not be used.
std::int16_t blowfish_init(KeySchedule& schedule, const std::uint8_t* key, std::int16_t length);

// One block. All eight input bytes are read before the first output byte is
// written, so input and output may be the same block.
void blowfish_encrypt(const KeySchedule& schedule, const std::uint8_t input[block_bytes],
                      std::uint8_t output[block_bytes]);
void blowfish_decrypt(const KeySchedule& schedule, const std::uint8_t input[block_bytes],
                      std::uint8_t output[block_bytes]);

// Bulk forms for the passes, equal byte for byte to the block operations composed
// as the encrypted file format chains them (C[i] = E(P[i] ^ C[i-1]), C[0] = chain).
// chain holds the last cipher block on entry and is updated to the last cipher
// block on return (unchanged when blocks is 0), so consecutive calls on
// consecutive pieces give the bytes of one call on the whole. Input and output
// may be the same buffer; otherwise they must not overlap.
void blowfish_cbc_encrypt(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                          const std::uint8_t* input, std::uint8_t* output, std::size_t blocks);
void blowfish_cbc_decrypt(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                          const std::uint8_t* input, std::uint8_t* output, std::size_t blocks);
