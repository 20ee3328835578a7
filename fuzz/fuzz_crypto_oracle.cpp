// Blowfish and MD5 against OpenSSL's libcrypto (Blowfish from the legacy provider).
//
// Input byte 0 picks the check:
//   0: Blowfish. Byte 1 gives the key length (1..56), the key follows, the rest are
//      blocks: each block enciphered and deciphered, one by one and in CBC, equal
//      to OpenSSL's ECB and CBC with each 4-byte half byte-swapped (this system
//      takes each half least significant byte first, OpenSSL most significant).
//      Lengths 0 and 57 and above are refused with 1.
//   1: md5_digest over the rest: lengths 4..1023 give OpenSSL's MD5; any other
//      length gives 1 and leaves the output untouched.
//   2: md5_init/update/final over the rest, in pieces whose sizes come from the
//      input, equal to OpenSSL's MD5 of the whole; the context is cleared.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t max_blocks = 64;

EVP_CIPHER* bf_ecb = nullptr;
EVP_CIPHER* bf_cbc = nullptr;
EVP_CIPHER_CTX* context = nullptr;
KeySchedule schedule;

void swap_halves(std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::swap(data[i], data[i + 3]);
    std::swap(data[i + 1], data[i + 2]);
  }
}

// OpenSSL's Blowfish over n bytes (whole blocks), in this system's byte order.
std::vector<std::uint8_t> openssl_bf(EVP_CIPHER* cipher, bool encrypt, const std::uint8_t* key,
                                     int key_length, const std::uint8_t* iv,
                                     const std::uint8_t* data, std::size_t n) {
  std::vector<std::uint8_t> in(data, data + n), out(n + 8);
  std::uint8_t iv_swapped[8] = {};
  if (iv != nullptr) {
    std::memcpy(iv_swapped, iv, 8);
    swap_halves(iv_swapped, 8);
  }
  swap_halves(in.data(), n);
  FUZZ_CHECK(EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1,
             "cipher init");
  FUZZ_CHECK(EVP_CIPHER_CTX_set_key_length(context, key_length) == 1, "key length %d", key_length);
  FUZZ_CHECK(EVP_CipherInit_ex(context, nullptr, nullptr, key, iv != nullptr ? iv_swapped : nullptr,
                               encrypt ? 1 : 0) == 1,
             "key init");
  EVP_CIPHER_CTX_set_padding(context, 0);
  int length = 0;
  FUZZ_CHECK(EVP_CipherUpdate(context, out.data(), &length, in.data(), static_cast<int>(n)) == 1,
             "update");
  out.resize(static_cast<std::size_t>(length));
  swap_halves(out.data(), out.size());
  return out;
}

void check_blowfish(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const int key_length = 1 + data[0] % 56;
  ++data;
  --size;
  if (size < static_cast<std::size_t>(key_length)) return;
  const std::uint8_t* key = data;
  data += key_length;
  size -= static_cast<std::size_t>(key_length);
  std::size_t blocks = size / 8;
  if (blocks > max_blocks) blocks = max_blocks;
  const std::size_t n = blocks * 8;

  // Out-of-range lengths are refused, whatever the key bytes.
  for (std::int16_t bad : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{57}, std::int16_t{72}}) {
    FUZZ_CHECK(blowfish_init(schedule, key, bad) == 1, "length %d accepted", bad);
  }
  FUZZ_CHECK(blowfish_init(schedule, key, static_cast<std::int16_t>(key_length)) == 0, "init");
  if (n == 0) return;

  const auto ecb = openssl_bf(bf_ecb, true, key, key_length, nullptr, data, n);
  FUZZ_CHECK(ecb.size() == n, "openssl ecb length");
  std::uint8_t block[8];
  for (std::size_t i = 0; i < n; i += 8) {
    blowfish_encrypt(schedule, data + i, block);
    FUZZ_CHECK(std::memcmp(block, ecb.data() + i, 8) == 0, "encrypt differs at block %zu, key %d",
               i / 8, key_length);
    blowfish_decrypt(schedule, block, block);
    FUZZ_CHECK(std::memcmp(block, data + i, 8) == 0, "decrypt does not invert at %zu", i / 8);
  }
  const auto ecb_plain = openssl_bf(bf_ecb, false, key, key_length, nullptr, data, n);
  for (std::size_t i = 0; i < n; i += 8) {
    blowfish_decrypt(schedule, data + i, block);
    FUZZ_CHECK(std::memcmp(block, ecb_plain.data() + i, 8) == 0, "decrypt differs at %zu", i / 8);
  }

  // CBC, with the first 8 bytes of the key area (cycled) as the chain value.
  std::uint8_t iv[8];
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(key[i % key_length] ^ 0xA5);
  const auto cbc = openssl_bf(bf_cbc, true, key, key_length, iv, data, n);
  std::vector<std::uint8_t> ours(data, data + n);
  std::uint8_t chain[8];
  std::memcpy(chain, iv, 8);
  blowfish_cbc_encrypt(schedule, chain, ours.data(), ours.data(), blocks);
  FUZZ_CHECK(std::memcmp(ours.data(), cbc.data(), n) == 0, "cbc encrypt differs");
  FUZZ_CHECK(std::memcmp(chain, cbc.data() + n - 8, 8) == 0, "cbc chain not the last block");
  std::memcpy(chain, iv, 8);
  blowfish_cbc_decrypt(schedule, chain, ours.data(), ours.data(), blocks);
  FUZZ_CHECK(std::memcmp(ours.data(), data, n) == 0, "cbc decrypt does not invert");
  FUZZ_CHECK(std::memcmp(chain, cbc.data() + n - 8, 8) == 0, "cbc decrypt chain");
}

void openssl_md5(const std::uint8_t* data, std::size_t n, std::uint8_t digest[16]) {
  unsigned int length = 0;
  FUZZ_CHECK(EVP_Digest(data, n, digest, &length, EVP_md5(), nullptr) == 1 && length == 16, "md5");
}

void check_md5_digest(const std::uint8_t* data, std::size_t size) {
  std::uint8_t expected[16], digest[16];
  std::memset(digest, 0x5A, sizeof digest);
  const auto length = static_cast<std::int16_t>(size > 2000 ? 2000 : size);
  const std::int16_t result = md5_digest(data, length, digest);
  if (length < 4 || length > 1023) {
    FUZZ_CHECK(result == 1, "length %d accepted", length);
    for (std::uint8_t b : digest) FUZZ_CHECK(b == 0x5A, "output written for length %d", length);
    return;
  }
  FUZZ_CHECK(result == 0, "length %d refused", length);
  openssl_md5(data, static_cast<std::size_t>(length), expected);
  FUZZ_CHECK(std::memcmp(digest, expected, 16) == 0, "digest differs, length %d", length);
}

void check_md5_stream(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  // The first byte seeds the piece sizes; the message is the rest.
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::uint8_t* message = data + 1;
  const std::size_t n = size - 1;
  Md5Context md5;
  md5_init(md5);
  std::size_t at = 0;
  while (at < n) {
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = (seed >> 16) % 130;
    if (piece > n - at) piece = n - at;
    md5_update(md5, message + at, static_cast<std::uint32_t>(piece));
    at += piece;
  }
  std::uint8_t digest[16], expected[16];
  md5_final(digest, md5);
  openssl_md5(message, n, expected);
  FUZZ_CHECK(std::memcmp(digest, expected, 16) == 0, "streamed digest differs, length %zu", n);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&md5);
  for (std::size_t i = 0; i < sizeof md5; ++i) FUZZ_CHECK(raw[i] == 0, "context not cleared");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  bf_ecb = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  bf_cbc = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  context = EVP_CIPHER_CTX_new();
  FUZZ_CHECK(bf_ecb != nullptr && bf_cbc != nullptr && context != nullptr,
             "OpenSSL's legacy provider has no Blowfish");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: check_blowfish(data + 1, size - 1); break;
    case 1: check_md5_digest(data + 1, size - 1); break;
    default: check_md5_stream(data + 1, size - 1); break;
  }
  return 0;
}
