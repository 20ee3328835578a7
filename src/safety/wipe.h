// Wiping secrets. Every buffer that held a key, pass-phrase, derived key, typed
// plaintext or key schedule is cleared with secure_wipe (base/bytes.h, the one
// wipe of every layer), which the compiler cannot drop as a dead store.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "platform/platform.h"

// The sizes of area the stack scrub can wipe, largest first.
inline constexpr std::size_t scrub_area_bytes[] = {64 * 1024, 32 * 1024, 16 * 1024, 8 * 1024,
                                                   4 * 1024};

// One wipe of an area of that size right below the caller's frame (wipe.cpp
// instantiates the sizes above).
template <std::size_t bytes>
void scrub_stack_area();

// Overwrites with zeros the stack below the caller's frame (64 KiB), where
// callees that handled a secret left their locals and saved registers. Where the
// stack size limit leaves less room (prlimit --stack=65536), the largest area it
// leaves room for: touching more would crash the process, and the callees to be
// scrubbed ran within the same limit. Inline, so that the only frame between the
// caller's and the wiped area is the area's own.
inline void scrub_stack() {
  const std::size_t room = platform::stack_room();
  if (room >= scrub_area_bytes[0]) {
    scrub_stack_area<scrub_area_bytes[0]>();
  } else if (room >= scrub_area_bytes[1]) {
    scrub_stack_area<scrub_area_bytes[1]>();
  } else if (room >= scrub_area_bytes[2]) {
    scrub_stack_area<scrub_area_bytes[2]>();
  } else if (room >= scrub_area_bytes[3]) {
    scrub_stack_area<scrub_area_bytes[3]>();
  } else if (room >= scrub_area_bytes[4]) {
    scrub_stack_area<scrub_area_bytes[4]>();
  }
}
