#include "safety/wipe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(Wipe, ClearsEveryByteAndOnlyThose) {
  unsigned char bytes[40];
  std::memset(bytes, 0xA5, sizeof bytes);
  secure_wipe(bytes + 4, 32);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    EXPECT_EQ(bytes[i], (i >= 4 && i < 36) ? 0 : 0xA5) << "byte " << i;
  }
  secure_wipe(nullptr, 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define QUILLANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLANE_TEST_ASAN 1
#endif
#endif

#if !defined(QUILLANE_TEST_ASAN)

// Leaves a secret in a dead frame below the caller and tells where.
__attribute__((noinline)) void leave_secret(volatile std::uintptr_t* where) {
  volatile unsigned char secret[4096];
  for (volatile unsigned char& b : secret) {
    b = 0xA5;
  }
  *where = reinterpret_cast<std::uintptr_t>(&secret[0]);
}

// Counts the bytes still at 0xA5 without calling anything that could reuse the
// stack being looked at.
std::size_t left_over(std::uintptr_t where) {
  const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(where);
  std::size_t count = 0;
  for (std::size_t i = 0; i < 4096; ++i) {
    count += bytes[i] == 0xA5 ? 1u : 0u;
  }
  return count;
}

TEST(Wipe, ScrubStackClearsWhatCalleesLeftBelowTheCaller) {
  volatile std::uintptr_t where_seen = 0;
  leave_secret(&where_seen);
  const std::uintptr_t where = where_seen;
  const std::size_t before = left_over(where);
  scrub_stack();
  const std::size_t after = left_over(where);
  EXPECT_GT(before, 4000u);  // the secret was there to be found
  EXPECT_EQ(after, 0u);
}

#else

TEST(Wipe, ScrubStackClearsWhatCalleesLeftBelowTheCaller) {
  GTEST_SKIP() << "the sanitizer keeps frames apart and flags reads of dead ones";
}

#endif

}  // namespace
