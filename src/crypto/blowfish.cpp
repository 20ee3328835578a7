// Blowfish block operations, key set-up and the chained bulk forms.
//
// Every path runs the same three round bodies below (encrypt, decrypt, and
// decrypt on five blocks at once); they are forced inline, so the block calls and
// the chained loops all get the 16 rounds written out with nothing called inside.
#include "crypto/blowfish.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "crypto/blowfish_detail.h"

namespace {

// Offsets of the four S-boxes in the schedule. Indexing all of them from the one
// schedule pointer keeps a single base register live, which matters in the
// five-block decryption where registers are short.
constexpr std::size_t s1 = 18;
constexpr std::size_t s2 = s1 + 256;
constexpr std::size_t s3 = s2 + 256;
constexpr std::size_t s4 = s3 + 256;

// How F takes the upper three bytes of its argument as S-box indexes (the low
// byte is a plain zero-extension). The top byte is one shift, but bits 16..23
// cost a shift and a zero-extension and sit on the serial path of every round,
// since S-box 1 and 2 are combined first. Bits 8..15 take one instruction only
// from the four legacy registers, which five interleaved blocks outnumber.
struct PortableBytes {
  [[gnu::always_inline]] static std::size_t at24(std::uint32_t x) { return x >> 24; }
  [[gnu::always_inline]] static std::size_t at16(std::uint32_t x) {
    return static_cast<std::uint8_t>(x >> 16);
  }
  [[gnu::always_inline]] static std::size_t at8(std::uint32_t x) {
    return static_cast<std::uint8_t>(x >> 8);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
// BMI1's bit-field extract takes either middle byte in one instruction: one
// cycle less per round on the serial encryption path (ten instead of eleven on
// the machine it was tuned on) and fewer instructions in the five-block
// decryption. Inline assembly rather than the intrinsic, so these always-inline
// helpers need no target attribute (the intrinsic will not inline into code
// built for the baseline); used only after the CPU check.
struct BmiBytes {
  // The top byte is one shift anyway. Hidden from the compiler only so that it
  // indexes with a displacement: seeing a small value, GCC narrows the index and
  // adds the S-box offset with an extra instruction on the serial path.
  [[gnu::always_inline]] static std::size_t at24(std::uint32_t x) {
    std::uint64_t f = x;
    asm("shrl $24, %k0" : "+r"(f) : : "cc");
    return f;
  }
  [[gnu::always_inline]] static std::size_t at16(std::uint32_t x) { return field(x, 0x0810); }
  [[gnu::always_inline]] static std::size_t at8(std::uint32_t x) { return field(x, 0x0808); }
  // Reads the 64-bit register that holds x: the bits above 31 may be anything,
  // but the 8-bit field lies below bit 32 and the result is a clean 64-bit index,
  // so the compiler zero-extends neither x before nor the index after.
  [[gnu::always_inline]] static std::size_t field(std::uint32_t x, std::uint64_t control) {
    std::uint64_t f;
    asm("bextr %2, %q1, %0" : "=r"(f) : "r"(x), "r"(control) : "cc");
    return f;
  }
};

bool cpu_has_bmi() { return __builtin_cpu_supports("bmi"); }
#endif

// Blowfish's F: the top byte of x indexes S-box 1, the low byte S-box 4.
template <class Bytes>
[[gnu::always_inline]] inline std::uint32_t f(const std::uint32_t* w, std::uint32_t x) {
  return ((w[s1 + Bytes::at24(x)] + w[s2 + Bytes::at16(x)]) ^ w[s3 + Bytes::at8(x)]) +
         w[s4 + (std::size_t{x} & 0xff)];
}

// One round: the half `to` takes P word p and F of the other half. The P word is
// XORed into the half that F is about to change, so that XOR stays off the serial
// path through F.
template <class Bytes>
[[gnu::always_inline]] inline void bf_round(const std::uint32_t* w, std::size_t p,
                                            std::uint32_t from, std::uint32_t& to) {
  to ^= w[p] ^ f<Bytes>(w, from);
}

// The rounds are laid out without swapping the halves: l and r alternate as the
// half fed to F. The 16 rounds leave the cipher's output left half in r and right
// half in l (the final swap undone by naming); P[0] before and P[17] after are
// left to the caller, so the chained loop can fold them into the next block's
// input.
template <class Bytes>
[[gnu::always_inline]] inline void encrypt_rounds(const std::uint32_t* w, std::uint32_t& l,
                                                  std::uint32_t& r) {
  bf_round<Bytes>(w, 1, l, r);
  bf_round<Bytes>(w, 2, r, l);
  bf_round<Bytes>(w, 3, l, r);
  bf_round<Bytes>(w, 4, r, l);
  bf_round<Bytes>(w, 5, l, r);
  bf_round<Bytes>(w, 6, r, l);
  bf_round<Bytes>(w, 7, l, r);
  bf_round<Bytes>(w, 8, r, l);
  bf_round<Bytes>(w, 9, l, r);
  bf_round<Bytes>(w, 10, r, l);
  bf_round<Bytes>(w, 11, l, r);
  bf_round<Bytes>(w, 12, r, l);
  bf_round<Bytes>(w, 13, l, r);
  bf_round<Bytes>(w, 14, r, l);
  bf_round<Bytes>(w, 15, l, r);
  bf_round<Bytes>(w, 16, r, l);
}

template <class Bytes>
[[gnu::always_inline]] inline void encrypt_words(const std::uint32_t* w, std::uint32_t& l,
                                                 std::uint32_t& r) {
  l ^= w[0];
  encrypt_rounds<Bytes>(w, l, r);
  r ^= w[17];
}

// The same with the P words in reverse order, P[17] first.
template <class Bytes>
[[gnu::always_inline]] inline void decrypt_words(const std::uint32_t* w, std::uint32_t& l,
                                                 std::uint32_t& r) {
  l ^= w[17];
  bf_round<Bytes>(w, 16, l, r);
  bf_round<Bytes>(w, 15, r, l);
  bf_round<Bytes>(w, 14, l, r);
  bf_round<Bytes>(w, 13, r, l);
  bf_round<Bytes>(w, 12, l, r);
  bf_round<Bytes>(w, 11, r, l);
  bf_round<Bytes>(w, 10, l, r);
  bf_round<Bytes>(w, 9, r, l);
  bf_round<Bytes>(w, 8, l, r);
  bf_round<Bytes>(w, 7, r, l);
  bf_round<Bytes>(w, 6, l, r);
  bf_round<Bytes>(w, 5, r, l);
  bf_round<Bytes>(w, 4, l, r);
  bf_round<Bytes>(w, 3, r, l);
  bf_round<Bytes>(w, 2, l, r);
  bf_round<Bytes>(w, 1, r, l);
  r ^= w[0];
}

// Five independent decryptions, round by round: ten halves, the schedule pointer
// and the index temporaries fill the sixteen general registers of x86-64, and
// five chains of loads keep the load ports busier than four. In the BMI1 form
// the two field controls take two registers more, and GCC keeps two of the ten
// halves on the stack; the store-to-load forwarding of those costs less than the
// fifth chain gains (5.2 cycles a byte against 5.5 for four blocks, and 5.6 for
// the portable form, which spills nothing inside the rounds).
constexpr std::size_t group_blocks = 5;

struct Halves5 {
  std::uint32_t l[group_blocks];
  std::uint32_t r[group_blocks];
};

// One decryption round on each of the five blocks; `left` says which half is fed
// to F.
template <class Bytes>
[[gnu::always_inline]] inline void bf_round5(const std::uint32_t* w, std::size_t p, bool left,
                                             Halves5& h) {
  for (std::size_t i = 0; i < group_blocks; ++i) {
    if (left) {
      bf_round<Bytes>(w, p, h.l[i], h.r[i]);
    } else {
      bf_round<Bytes>(w, p, h.r[i], h.l[i]);
    }
  }
}

template <class Bytes>
[[gnu::always_inline]] inline void decrypt_words5(const std::uint32_t* w, Halves5& h) {
  for (std::size_t i = 0; i < group_blocks; ++i) h.l[i] ^= w[17];
  bf_round5<Bytes>(w, 16, true, h);
  bf_round5<Bytes>(w, 15, false, h);
  bf_round5<Bytes>(w, 14, true, h);
  bf_round5<Bytes>(w, 13, false, h);
  bf_round5<Bytes>(w, 12, true, h);
  bf_round5<Bytes>(w, 11, false, h);
  bf_round5<Bytes>(w, 10, true, h);
  bf_round5<Bytes>(w, 9, false, h);
  bf_round5<Bytes>(w, 8, true, h);
  bf_round5<Bytes>(w, 7, false, h);
  bf_round5<Bytes>(w, 6, true, h);
  bf_round5<Bytes>(w, 5, false, h);
  bf_round5<Bytes>(w, 4, true, h);
  bf_round5<Bytes>(w, 3, false, h);
  bf_round5<Bytes>(w, 2, true, h);
  bf_round5<Bytes>(w, 1, false, h);
  for (std::size_t i = 0; i < group_blocks; ++i) h.r[i] ^= w[0];
}

template <class Bytes>
void cbc_encrypt(const std::uint32_t* w, std::uint8_t chain[block_bytes], const std::uint8_t* input,
                 std::uint8_t* output, std::size_t blocks) {
  // Between blocks the serial path is the cipher's left output, then P[17] (its
  // output step), the chaining XOR and P[0] of the next block. P[0] ^ P[17] and the
  // plaintext are known early, so only one XOR stays on that path.
  const std::uint32_t outer = w[0] ^ w[17];
  std::uint32_t chain_l = load_le32(chain) ^ w[17];  // the left output before P[17]
  std::uint32_t chain_r = load_le32(chain + 4);
  for (; blocks > 0; --blocks) {
    std::uint32_t l = (load_le32(input) ^ outer) ^ chain_l;
    std::uint32_t r = load_le32(input + 4) ^ chain_r;
    encrypt_rounds<Bytes>(w, l, r);
    chain_l = r;
    chain_r = l;
    store_le32(output, chain_l ^ w[17]);
    store_le32(output + 4, chain_r);
    input += block_bytes;
    output += block_bytes;
  }
  store_le32(chain, chain_l ^ w[17]);
  store_le32(chain + 4, chain_r);
}

template <class Bytes>
void cbc_decrypt(const std::uint32_t* w, std::uint8_t chain[block_bytes], const std::uint8_t* input,
                 std::uint8_t* output, std::size_t blocks) {
  std::uint32_t chain_l = load_le32(chain);
  std::uint32_t chain_r = load_le32(chain + 4);
  // Each plain block needs only its own cipher block and the one before, so five
  // decryptions run side by side and hide each other's load latency. The cipher
  // blocks are copied out before anything is written, which keeps in-place use
  // correct.
  for (; blocks >= group_blocks; blocks -= group_blocks) {
    Halves5 h;
    for (std::size_t i = 0; i < group_blocks; ++i) {
      h.l[i] = load_le32(input + i * block_bytes);
      h.r[i] = load_le32(input + i * block_bytes + 4);
    }
    decrypt_words5<Bytes>(w, h);
    // The chaining values are the cipher blocks, read again from the input before
    // the first store: in place, block i's store only follows the loads of block i.
    for (std::size_t i = 0; i < group_blocks; ++i) {
      const std::uint32_t next_l = load_le32(input + i * block_bytes);
      const std::uint32_t next_r = load_le32(input + i * block_bytes + 4);
      store_le32(output + i * block_bytes, h.r[i] ^ chain_l);
      store_le32(output + i * block_bytes + 4, h.l[i] ^ chain_r);
      chain_l = next_l;
      chain_r = next_r;
    }
    input += group_blocks * block_bytes;
    output += group_blocks * block_bytes;
  }
  for (; blocks > 0; --blocks) {
    const std::uint32_t cl = load_le32(input), cr = load_le32(input + 4);
    std::uint32_t l = cl, r = cr;
    decrypt_words<Bytes>(w, l, r);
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
  // Both locals hold key-derived values. The schedule is the caller's to wipe;
  // these copies are ours.
  secure_wipe(&key_word, sizeof key_word);
  secure_wipe(block, sizeof block);
  return 0;
}

/* see blowfish.h */
void blowfish_encrypt(const KeySchedule& schedule, const std::uint8_t input[block_bytes],
                      std::uint8_t output[block_bytes]) {
  std::uint32_t l = load_le32(input);
  std::uint32_t r = load_le32(input + 4);
  encrypt_words<PortableBytes>(schedule.words, l, r);
  store_le32(output, r);
  store_le32(output + 4, l);
}

/* see blowfish.h */
void blowfish_decrypt(const KeySchedule& schedule, const std::uint8_t input[block_bytes],
                      std::uint8_t output[block_bytes]) {
  std::uint32_t l = load_le32(input);
  std::uint32_t r = load_le32(input + 4);
  decrypt_words<PortableBytes>(schedule.words, l, r);
  store_le32(output, r);
  store_le32(output + 4, l);
}

/* see blowfish.h */
void blowfish_cbc_encrypt(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                          const std::uint8_t* input, std::uint8_t* output, std::size_t blocks) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_has_bmi()) {
    cbc_encrypt<BmiBytes>(schedule.words, chain, input, output, blocks);
    return;
  }
#endif
  cbc_encrypt<PortableBytes>(schedule.words, chain, input, output, blocks);
}

/* see blowfish.h */
void blowfish_cbc_decrypt(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                          const std::uint8_t* input, std::uint8_t* output, std::size_t blocks) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_has_bmi()) {
    cbc_decrypt<BmiBytes>(schedule.words, chain, input, output, blocks);
    return;
  }
#endif
  cbc_decrypt<PortableBytes>(schedule.words, chain, input, output, blocks);
}

/* see blowfish_detail.h */
void crypto_detail::blowfish_cbc_encrypt_portable(const KeySchedule& schedule,
                                                  std::uint8_t chain[block_bytes],
                                                  const std::uint8_t* input, std::uint8_t* output,
                                                  std::size_t blocks) {
  cbc_encrypt<PortableBytes>(schedule.words, chain, input, output, blocks);
}

/* see blowfish_detail.h */
void crypto_detail::blowfish_cbc_decrypt_portable(const KeySchedule& schedule,
                                                  std::uint8_t chain[block_bytes],
                                                  const std::uint8_t* input, std::uint8_t* output,
                                                  std::size_t blocks) {
  cbc_decrypt<PortableBytes>(schedule.words, chain, input, output, blocks);
}
