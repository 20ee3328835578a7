// The wipe and the stack scrub. This file is also built on its own as
// wipe_fallback_test, with QUILLANE_WIPE_FALLBACK_TEST set: then only the wipe is
// tested, in its form for C libraries without explicit_bzero (the volatile stores),
// and nothing else in that binary has another copy of it.
#if defined(QUILLANE_WIPE_FALLBACK_TEST)
#undef QUILLANE_HAVE_EXPLICIT_BZERO
#define QUILLANE_HAVE_EXPLICIT_BZERO 0
#include "base/bytes.h"
#else
#include "platform/fake/fake_platform.h"
#include "safety/wipe.h"
#endif

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char mark = 0xA5;

TEST(Wipe, ClearsEveryByteAskedAndOnlyThose) {
  struct Case {
    std::size_t from, count;
  };
  constexpr std::size_t size = 40;
  for (const Case c : {Case{4, 32}, Case{0, size}, Case{size - 1, 1}, Case{7, 0}}) {
    unsigned char bytes[size];
    std::memset(bytes, mark, sizeof bytes);
    secure_wipe(bytes + c.from, c.count);
    for (std::size_t i = 0; i < size; ++i) {
      const bool wiped = i >= c.from && i < c.from + c.count;
      EXPECT_EQ(bytes[i], wiped ? 0 : mark) << "byte " << i << " of " << c.from << "+" << c.count;
    }
  }
  secure_wipe(nullptr, 0);  // the empty wipe of an absent buffer is allowed
}

#if defined(__SANITIZE_ADDRESS__)
#define QUILLANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLANE_TEST_ASAN 1
#endif
#endif

#if !defined(QUILLANE_TEST_ASAN)

constexpr std::size_t secret_bytes = 4096;

// Counts the bytes still marked at a dead frame without calling anything that
// could reuse the stack being looked at.
std::size_t left_over(std::uintptr_t where) {
  const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(where);
  std::size_t count = 0;
  for (std::size_t i = 0; i < secret_bytes; ++i) {
    count += bytes[i] == mark ? 1u : 0u;
  }
  return count;
}

// A secret in a local, used, then (when asked) wiped as the last thing before the
// return. The wipe is a dead store there, the case in which a memset may be
// dropped by the optimiser; secure_wipe must stay.
__attribute__((noinline)) void hold_secret(volatile std::uintptr_t* where, bool wipe) {
  unsigned char secret[secret_bytes];
  std::memset(secret, mark, sizeof secret);
  __asm__ __volatile__("" : : "r"(secret) : "memory");  // the secret is read
  *where = reinterpret_cast<std::uintptr_t>(&secret[0]);
  if (wipe) secure_wipe(secret, sizeof secret);
}

TEST(Wipe, IsNotDroppedAsADeadStoreBeforeTheReturn) {
  volatile std::uintptr_t where = 0;
  hold_secret(&where, false);
  EXPECT_GT(left_over(where), secret_bytes - 100);  // the probe sees the dead frame
  hold_secret(&where, true);
  EXPECT_EQ(left_over(where), 0u);
}

#if !defined(QUILLANE_WIPE_FALLBACK_TEST)

// Leaves a secret in a dead frame below the caller and tells where.
__attribute__((noinline)) void leave_secret(volatile std::uintptr_t* where) {
  volatile unsigned char secret[secret_bytes];
  for (volatile unsigned char& b : secret) {
    b = mark;
  }
  *where = reinterpret_cast<std::uintptr_t>(&secret[0]);
}

TEST(Wipe, ScrubStackClearsWhatCalleesLeftBelowTheCaller) {
  volatile std::uintptr_t where_seen = 0;
  leave_secret(&where_seen);
  const std::uintptr_t where = where_seen;
  const std::size_t before = left_over(where);
  scrub_stack();
  const std::size_t after = left_over(where);
  EXPECT_GT(before, secret_bytes - 96);  // the secret was there to be found
  EXPECT_EQ(after, 0u);
}

// Under a small stack limit the scrub takes less, and none at all when the limit
// leaves too little: a stack grown past its limit ends the process.
TEST(Wipe, ScrubStackStaysWithinTheRoomTheStackLimitLeaves) {
  constexpr std::size_t kib = 1024;
  for (const std::size_t room : {std::size_t{0}, 4 * kib, 16 * kib, 40 * kib, 1024 * kib}) {
    fake::set_stack_room(room);
    EXPECT_LT(scrub_stack_bytes(), room == 0 ? 1 : room) << "room " << room;
  }
  fake::set_stack_room(0);
  volatile std::uintptr_t where_seen = 0;
  leave_secret(&where_seen);
  const std::uintptr_t where = where_seen;
  scrub_stack();
  EXPECT_GT(left_over(where), secret_bytes - 96);  // not touched
  fake::set_stack_room(SIZE_MAX);
  EXPECT_EQ(scrub_stack_bytes(), 64 * kib);
}

#endif

#else

TEST(Wipe, DeadFramesAreNotLookedAt) {
  GTEST_SKIP() << "the sanitizer keeps frames apart and flags reads of dead ones";
}

#endif

}  // namespace
