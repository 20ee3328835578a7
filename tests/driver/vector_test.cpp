// The vector and the trailer: the digest of the timing pool followed by 16 bytes
// of the system's random source, or of the pool alone when the source fails.
#include <cstring>
#include <string>

#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "driver/passes.h"
#include "driver_fixture.h"

namespace {

class Vector : public DriverTest {
 protected:
  // Encrypts five bytes (so a 5-byte trailer follows) on the same scripted clock
  // each time; returns the whole encrypted file.
  // An empty `random` makes the random source fail.
  std::string encrypt(const std::string& random) {
    start_fresh_run();
    if (random.empty()) {
      fake::fail_system_random();
    } else {
      fake::set_system_random(random);
    }
    fake::moving_clock(3);
    fake::set_calendar(1234567);
    fake::put_file("in", "hello");
    options.mode = RunMode::encrypt;
    options.source_name = "in";
    options.dest_name = "enc";
    blowfish_init(schedule_, reinterpret_cast<const std::uint8_t*>("abcdefgh"), 8);
    EXPECT_EQ(FAKE_RUN(run_passes(options, schedule_)), 0) << fake::seen.message_output;
    std::memcpy(pool_, entropy_pool.bytes, sizeof pool_);
    return fake::file_data("enc");
  }

  // What the file must begin with (vector) and end with (trailer) for a digest
  // of the pool and then `extra`.
  std::string expected_digest(const std::string& extra) const {
    std::string input(reinterpret_cast<const char*>(pool_), sizeof pool_);
    input += extra;
    std::uint8_t digest[md5_digest_bytes];
    EXPECT_EQ(md5_digest(reinterpret_cast<const std::uint8_t*>(input.data()),
                         static_cast<std::int16_t>(input.size()), digest),
              0);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  }

  static std::string vector_and_trailer(const std::string& file) {
    return file.substr(0, block_bytes) + file.substr(2 * block_bytes);
  }

  KeySchedule schedule_{};
  std::uint8_t pool_[entropy_pool_bytes]{};
};

TEST_F(Vector, SameClockDifferentRandomBytesGiveDifferentVectors) {
  const std::string a(16, 'a');
  const std::string b = std::string(15, 'a') + 'b';
  const std::string first = encrypt(a);
  const std::string first_pool(reinterpret_cast<const char*>(pool_), sizeof pool_);
  const std::string second = encrypt(b);
  const std::string third = encrypt(a);

  // The pool itself is the same each time: only the random bytes differ.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pool_), sizeof pool_), first_pool);
  ASSERT_EQ(first.size(), 2 * block_bytes + 5);
  EXPECT_NE(first.substr(0, block_bytes), second.substr(0, block_bytes));
  EXPECT_NE(first.substr(2 * block_bytes), second.substr(2 * block_bytes));
  EXPECT_EQ(first, third);

  const std::string digest = expected_digest(a);
  EXPECT_EQ(vector_and_trailer(first), digest.substr(0, block_bytes + 5));
  EXPECT_EQ(fake::seen.system_random_calls, 1);
}

TEST_F(Vector, WithoutTheRandomSourceThePoolStandsAlone) {
  const std::string file = encrypt("");
  ASSERT_EQ(file.size(), 2 * block_bytes + 5);
  EXPECT_EQ(vector_and_trailer(file), expected_digest("").substr(0, block_bytes + 5));
  EXPECT_NE(fake::seen.message_output.find(" done, 5 characters/bytes encrypted\n"),
            std::string::npos);
}

TEST_F(Vector, DecryptionAsksNoRandomBytes) {
  const std::string file = encrypt(std::string(16, 'r'));
  start_fresh_run();
  fake::put_file("enc", file);
  options.mode = RunMode::decrypt;
  options.source_name = "enc";
  options.dest_name = "dec";
  blowfish_init(schedule_, reinterpret_cast<const std::uint8_t*>("abcdefgh"), 8);
  ASSERT_EQ(FAKE_RUN(run_passes(options, schedule_)), 0) << fake::seen.message_output;
  EXPECT_EQ(fake::file_data("dec"), "hello");
  EXPECT_EQ(fake::seen.system_random_calls, 0);
}

}  // namespace
