// Blowfish block operations, key set-up and the chained bulk forms.
//
// Every path runs the same three round bodies below (encrypt, decrypt, and
// decrypt on four blocks at once); they are forced inline, so the block calls and
// the chained loops both get the 16 rounds written out with nothing called inside.
#include "crypto/blowfish.h"

#include "crypto/crypto_wipe.h"

namespace {

// Offsets of the four S-boxes in the schedule. Indexing all of them from the one
// schedule pointer keeps a single base register live, which matters in the
// four-block decryption where registers are short.
constexpr unsigned s1 = 18;
constexpr unsigned s2 = s1 + 256;
constexpr unsigned s3 = s2 + 256;
constexpr unsigned s4 = s3 + 256;

// The halves of a block are little-endian words. Assembled byte by byte so the
// order is right on any host; compilers fold this into one plain load or store.
[[gnu::always_inline]] inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

[[gnu::always_inline]] inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The rounds are laid out without swapping the halves: l and r alternate as the
// half fed to F. Each P word is XORed into the half that F is about to change,
// so that XOR leaves the serial dependency chain through F. Returns with the
// cipher's output left half in r and right half in l (the final swap undone by
// naming alone).
[[gnu::always_inline]] inline void encrypt_words(const std::uint32_t* w, std::uint32_t& l,
                                                 std::uint32_t& r) {
  l ^= w[0];
  r ^= w[1] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[2] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[3] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[4] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[5] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[6] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[7] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[8] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[9] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[10] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[11] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[12] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[13] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[14] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[15] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[16] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[17];
}

// The same with the P words in reverse order, P[17] first.
[[gnu::always_inline]] inline void decrypt_words(const std::uint32_t* w, std::uint32_t& l,
                                                 std::uint32_t& r) {
  l ^= w[17];
  r ^= w[16] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[15] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[14] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[13] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[12] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[11] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[10] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[9] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[8] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[7] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[6] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[5] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[4] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[3] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[2] ^ (((w[s1 + (l >> 24)] + w[s2 + std::uint8_t(l >> 16)]) ^
        w[s3 + std::uint8_t(l >> 8)]) + w[s4 + std::uint8_t(l)]);
  l ^= w[1] ^ (((w[s1 + (r >> 24)] + w[s2 + std::uint8_t(r >> 16)]) ^
        w[s3 + std::uint8_t(r >> 8)]) + w[s4 + std::uint8_t(r)]);
  r ^= w[0];
}

// Four independent decryptions, round by round. Eight halves, one base pointer
// and a few temporaries fill the sixteen general registers of x86-64; a wider
// group spills and runs slower.
[[gnu::always_inline]] inline void decrypt_words4(const std::uint32_t* w, std::uint32_t& l0,
                                                  std::uint32_t& r0, std::uint32_t& l1,
                                                  std::uint32_t& r1, std::uint32_t& l2,
                                                  std::uint32_t& r2, std::uint32_t& l3,
                                                  std::uint32_t& r3) {
  l0 ^= w[17];
  l1 ^= w[17];
  l2 ^= w[17];
  l3 ^= w[17];
  r0 ^= w[16] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[16] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[16] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[16] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[15] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[15] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[15] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[15] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[14] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[14] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[14] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[14] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[13] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[13] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[13] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[13] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[12] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[12] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[12] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[12] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[11] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[11] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[11] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[11] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[10] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[10] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[10] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[10] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[9] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[9] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[9] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[9] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[8] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[8] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[8] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[8] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[7] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[7] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[7] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[7] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[6] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[6] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[6] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[6] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[5] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[5] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[5] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[5] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[4] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[4] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[4] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[4] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[3] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[3] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[3] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[3] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[2] ^ (((w[s1 + (l0 >> 24)] + w[s2 + std::uint8_t(l0 >> 16)]) ^
        w[s3 + std::uint8_t(l0 >> 8)]) + w[s4 + std::uint8_t(l0)]);
  r1 ^= w[2] ^ (((w[s1 + (l1 >> 24)] + w[s2 + std::uint8_t(l1 >> 16)]) ^
        w[s3 + std::uint8_t(l1 >> 8)]) + w[s4 + std::uint8_t(l1)]);
  r2 ^= w[2] ^ (((w[s1 + (l2 >> 24)] + w[s2 + std::uint8_t(l2 >> 16)]) ^
        w[s3 + std::uint8_t(l2 >> 8)]) + w[s4 + std::uint8_t(l2)]);
  r3 ^= w[2] ^ (((w[s1 + (l3 >> 24)] + w[s2 + std::uint8_t(l3 >> 16)]) ^
        w[s3 + std::uint8_t(l3 >> 8)]) + w[s4 + std::uint8_t(l3)]);
  l0 ^= w[1] ^ (((w[s1 + (r0 >> 24)] + w[s2 + std::uint8_t(r0 >> 16)]) ^
        w[s3 + std::uint8_t(r0 >> 8)]) + w[s4 + std::uint8_t(r0)]);
  l1 ^= w[1] ^ (((w[s1 + (r1 >> 24)] + w[s2 + std::uint8_t(r1 >> 16)]) ^
        w[s3 + std::uint8_t(r1 >> 8)]) + w[s4 + std::uint8_t(r1)]);
  l2 ^= w[1] ^ (((w[s1 + (r2 >> 24)] + w[s2 + std::uint8_t(r2 >> 16)]) ^
        w[s3 + std::uint8_t(r2 >> 8)]) + w[s4 + std::uint8_t(r2)]);
  l3 ^= w[1] ^ (((w[s1 + (r3 >> 24)] + w[s2 + std::uint8_t(r3 >> 16)]) ^
        w[s3 + std::uint8_t(r3 >> 8)]) + w[s4 + std::uint8_t(r3)]);
  r0 ^= w[0];
  r1 ^= w[0];
  r2 ^= w[0];
  r3 ^= w[0];
}

}  // namespace

/* see blowfish.h */
std::int16_t blowfish_init(KeySchedule& schedule, const std::uint8_t* key, std::int16_t length) {
  if (length < 1 || length > 56) {
    return 1;
  }
  for (std::size_t i = 0; i < schedule_words; ++i) {
    schedule.words[i] = blowfish_initial_table[i];
  }
  const auto key_length = static_cast<std::size_t>(length);
  std::size_t position = 0;
  std::uint32_t key_word = 0;
  for (std::size_t i = 0; i < 18; ++i) {
    key_word = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      key_word = key_word << 8 | key[position % key_length];
      ++position;
    }
    schedule.words[i] ^= key_word;
  }
  std::uint8_t block[block_bytes] = {};
  for (std::size_t i = 0; i < schedule_words; i += 2) {
    blowfish_encrypt(schedule, block, block);
    schedule.words[i] = load_le32(block);
    schedule.words[i + 1] = load_le32(block + 4);
  }
  // Both locals hold key-derived values; the block's last state is also the tail
  // of S-box 4, but the schedule is the caller's to wipe, these copies are ours.
  crypto_detail::crypto_wipe(&key_word, sizeof key_word);
  crypto_detail::crypto_wipe(block, sizeof block);
  return 0;
}

/* see blowfish.h */
void blowfish_encrypt(const KeySchedule& schedule, const std::uint8_t input[block_bytes],
                      std::uint8_t output[block_bytes]) {
  std::uint32_t l = load_le32(input);
  std::uint32_t r = load_le32(input + 4);
  encrypt_words(schedule.words, l, r);
  store_le32(output, r);
  store_le32(output + 4, l);
}

/* see blowfish.h */
void blowfish_decrypt(const KeySchedule& schedule, const std::uint8_t input[block_bytes],
                      std::uint8_t output[block_bytes]) {
  std::uint32_t l = load_le32(input);
  std::uint32_t r = load_le32(input + 4);
  decrypt_words(schedule.words, l, r);
  store_le32(output, r);
  store_le32(output + 4, l);
}

/* see blowfish.h */
void blowfish_cbc_encrypt(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                          const std::uint8_t* input, std::uint8_t* output, std::size_t blocks) {
  const std::uint32_t* w = schedule.words;
  std::uint32_t chain_l = load_le32(chain);
  std::uint32_t chain_r = load_le32(chain + 4);
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint32_t l = load_le32(input) ^ chain_l;
    std::uint32_t r = load_le32(input + 4) ^ chain_r;
    encrypt_words(w, l, r);
    chain_l = r;
    chain_r = l;
    store_le32(output, chain_l);
    store_le32(output + 4, chain_r);
    input += block_bytes;
    output += block_bytes;
  }
  store_le32(chain, chain_l);
  store_le32(chain + 4, chain_r);
}

/* see blowfish.h */
void blowfish_cbc_decrypt(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                          const std::uint8_t* input, std::uint8_t* output, std::size_t blocks) {
  const std::uint32_t* w = schedule.words;
  std::uint32_t chain_l = load_le32(chain);
  std::uint32_t chain_r = load_le32(chain + 4);
  // Each plain block needs only its own cipher block and the one before, so four
  // decryptions run side by side and hide each other's load latency. The cipher
  // blocks are copied out before anything is written, which keeps in-place use
  // correct.
  for (; blocks >= 4; blocks -= 4) {
    const std::uint32_t c0l = load_le32(input), c0r = load_le32(input + 4);
    const std::uint32_t c1l = load_le32(input + 8), c1r = load_le32(input + 12);
    const std::uint32_t c2l = load_le32(input + 16), c2r = load_le32(input + 20);
    const std::uint32_t c3l = load_le32(input + 24), c3r = load_le32(input + 28);
    std::uint32_t l0 = c0l, r0 = c0r, l1 = c1l, r1 = c1r;
    std::uint32_t l2 = c2l, r2 = c2r, l3 = c3l, r3 = c3r;
    decrypt_words4(w, l0, r0, l1, r1, l2, r2, l3, r3);
    store_le32(output, r0 ^ chain_l);
    store_le32(output + 4, l0 ^ chain_r);
    store_le32(output + 8, r1 ^ c0l);
    store_le32(output + 12, l1 ^ c0r);
    store_le32(output + 16, r2 ^ c1l);
    store_le32(output + 20, l2 ^ c1r);
    store_le32(output + 24, r3 ^ c2l);
    store_le32(output + 28, l3 ^ c2r);
    chain_l = c3l;
    chain_r = c3r;
    input += 4 * block_bytes;
    output += 4 * block_bytes;
  }
  for (; blocks > 0; --blocks) {
    const std::uint32_t cl = load_le32(input), cr = load_le32(input + 4);
    std::uint32_t l = cl, r = cr;
    decrypt_words(w, l, r);
    store_le32(output, r ^ chain_l);
    store_le32(output + 4, l ^ chain_r);
    chain_l = cl;
    chain_r = cr;
    input += block_bytes;
    output += block_bytes;
  }
  store_le32(chain, chain_l);
  store_le32(chain + 4, chain_r);
}
