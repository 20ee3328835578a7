// Shared by the crypto tests: hex fields, the vector files, and the OpenSSL oracle.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  if (hex == "-") {
    return out;
  }
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

// The fields of each data line of a vector file (comments and blank lines skipped).
inline std::vector<std::vector<std::string>> read_vectors(const std::string& name) {
  const char* folder = std::getenv("QUILLANE_VECTORS");
  std::vector<std::vector<std::string>> rows;
  if (folder == nullptr) {
    ADD_FAILURE() << "QUILLANE_VECTORS is not set";
    return rows;
  }
  std::ifstream file(std::string(folder) + "/" + name);
  if (!file) {
    ADD_FAILURE() << "cannot read " << folder << "/" << name;
    return rows;
  }
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string field; fields >> field;) {
      row.push_back(field);
    }
    if (!row.empty()) {
      rows.push_back(row);
    }
  }
  return rows;
}

// Published Blowfish vectors, and OpenSSL, write each half most significant byte
// first; the block functions here take each half least significant byte first.
inline Bytes swap_halves(const Bytes& block) {
  Bytes out(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    out[i] = block[(i & ~std::size_t{3}) + 3 - (i & 3)];
  }
  return out;
}

// Blowfish lives in OpenSSL's legacy provider; loaded once for the whole binary
// and unloaded at exit, so the leak checker of the sanitizer build stays quiet.
class OpenSslProviders {
 public:
  OpenSslProviders()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")),
        default_(OSSL_PROVIDER_load(nullptr, "default")) {}
  ~OpenSslProviders() {
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
  }
  OpenSslProviders(const OpenSslProviders&) = delete;
  OpenSslProviders& operator=(const OpenSslProviders&) = delete;
  bool loaded() const { return legacy_ != nullptr && default_ != nullptr; }

 private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* default_;
};

inline void load_openssl_providers() {
  static const OpenSslProviders providers;
  ASSERT_TRUE(providers.loaded()) << "OpenSSL legacy provider not available";
}

// ECB over whole blocks with a key of any length 1..56, in OpenSSL's byte order.
inline Bytes openssl_bf_ecb(const Bytes& key, const Bytes& data, bool encrypt) {
  Bytes out(data.size() + 8);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  const int mode = encrypt ? 1 : 0;
  const bool ok =
      cipher != nullptr && ctx != nullptr &&
      EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, mode, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
      EVP_CipherInit_ex2(ctx, nullptr, key.data(), nullptr, mode, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
  EXPECT_TRUE(ok);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

inline Bytes openssl_md5(const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_md5(), nullptr), 1);
  out.resize(size);
  return out;
}

inline Bytes random_bytes(std::mt19937& rng, std::size_t count) {
  Bytes out(count);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

}  // namespace crypto_test
