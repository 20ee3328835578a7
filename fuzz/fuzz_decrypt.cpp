// Arbitrary file contents decrypted with a fixed key by run_passes into an
// in-memory file. Checked against the file format: an input of 8 + 8k + m bytes
// (m = 0..7) gives 8(k - 1) + m bytes of plaintext when m is not 0, else 8k; an
// input under 8 bytes ends in error 533 with the output removed. The plaintext is
// compared with an independent CBC decryption by OpenSSL's Blowfish.
//
// Input: the file contents, taken whole, so every length is met. Two leading 0xFF
// bytes instead ask for a long file: one chunk of the block source less 0..7
// blocks of filler (byte 2), then the rest of the input, so the reads cross the
// source's chunk boundary whenever the rest is longer than those blocks. (Rare on
// purpose: a long file costs a hundred short ones.)
#include <openssl/blowfish.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "crypto/blowfish.h"
#include "driver/passes.h"
#include "fuzz_support.h"
#include "io/block_source.h"

namespace {

const std::uint8_t key[8] = {'k', 'e', 'y', '-', 'k', 'e', 'y', '!'};

KeySchedule keyed;  // set up once; copied in, as run_passes wipes its schedule
KeySchedule schedule;
BF_KEY oracle_key;
RunOptions options;
std::string file;
std::string filler;

// The plaintext the format defines, by OpenSSL: each half enters the cipher least
// significant byte first, so the words are loaded little-endian.
std::string expected_plaintext(const std::string& cipher) {
  std::string plain;
  if (cipher.size() < 16) return plain;
  const std::size_t k = (cipher.size() - 8) / 8;
  const std::size_t m = (cipher.size() - 8) % 8;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(cipher.data());
  std::uint8_t chain[8];
  std::memcpy(chain, bytes, 8);
  for (std::size_t i = 1; i <= k; ++i) {
    const std::uint8_t* c = bytes + 8 * i;
    BF_LONG words[2] = {load_le32(c), load_le32(c + 4)};
    BF_decrypt(words, &oracle_key);
    std::uint8_t p[8];
    store_le32(p, static_cast<std::uint32_t>(words[0]));
    store_le32(p + 4, static_cast<std::uint32_t>(words[1]));
    for (int j = 0; j < 8; ++j) p[j] ^= chain[j];
    std::memcpy(chain, c, 8);
    const std::size_t take = (i == k && m != 0) ? m : 8;
    plain.append(reinterpret_cast<const char*>(p), take);
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  blowfish_init(keyed, key, 8);
  BF_set_key(&oracle_key, 8, key);
  filler.resize(block_source_chunk_bytes);
  for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i * 131 + 7);
  // Room for the longest file up front, so that no run allocates and keeps memory
  // (which would send libFuzzer looking for a leak after every such run).
  file.reserve(filler.size() + block_source_chunk_bytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2 && data[0] == 0xFF && data[1] == 0xFF) {
    file.assign(filler, 0, filler.size() - 8 * (data[2] % 8));
    file.append(reinterpret_cast<const char*>(data + 3), size - 3);
  } else {
    file.assign(reinterpret_cast<const char*>(data), size);
  }

  fuzz::reset_program_state();
  fake::put_file("in.qln", file);
  set_defaults(options);
  options.mode = RunMode::decrypt;
  options.source_name = "in.qln";
  options.dest_name = "out";
  options.page_lines = 25;
  std::memcpy(&schedule, &keyed, sizeof schedule);
  wipe_on_fatal(&schedule, sizeof schedule);

  const int status = FAKE_RUN(run_passes(options, schedule));
  const std::string& out = fake::seen.message_output;
  const std::string started = "Decrypting from in.qln to out\n";
  FUZZ_CHECK(out.compare(0, started.size(), started) == 0, "no start line: %s", out.c_str());
  FUZZ_CHECK(fake::streams_open() == 0 || status == 1, "a stream left open after a completed run");
  for (std::uint32_t word : schedule.words) FUZZ_CHECK(word == 0, "key schedule not wiped");

  if (file.size() < 8) {
    FUZZ_CHECK(status == 1, "status %d for %zu bytes", status, file.size());
    FUZZ_CHECK(out == started + "quillane(533) error: Error reading from in.qln\n", "%s",
               out.c_str());
    FUZZ_CHECK(!fake::file_exists("out"), "output left after error 533");
    return 0;
  }
  const std::size_t k = (file.size() - 8) / 8;
  const std::size_t m = (file.size() - 8) % 8;
  const std::size_t n = k == 0 ? 0 : (m != 0 ? 8 * (k - 1) + m : 8 * k);
  // The completion line starts with the program's path, which only start-up sets.
  const std::string done = " done, " + std::to_string(n) + " characters/bytes decrypted\n";
  FUZZ_CHECK(status == 0, "status %d for %zu bytes: %s", status, file.size(), out.c_str());
  FUZZ_CHECK(out.size() >= started.size() + done.size() &&
                 out.compare(out.size() - done.size(), done.size(), done) == 0 &&
                 out.find('\n', started.size()) == out.size() - 1,
             "%s", out.c_str());
  if (n == 0) {
    FUZZ_CHECK(!fake::file_exists("out"), "empty output not removed");
    return 0;
  }
  const std::string plain = fake::file_data("out");
  FUZZ_CHECK(plain.size() == n, "%zu bytes of plaintext from %zu, expected %zu", plain.size(),
             file.size(), n);
  FUZZ_CHECK(plain == expected_plaintext(file), "plaintext differs from OpenSSL's");
  return 0;
}
