#include "safety/wipe.h"

#include <cstddef>

namespace {

constexpr std::size_t scrub_bytes = 64 * 1024;

}  // namespace

// see safety/wipe.h
//
// noinline, so that the array really lies below the caller's frame, where the
// callees it made earlier had theirs. The empty asm that takes the array's
// address and clobbers memory tells the compiler the bytes are used afterwards,
// so neither the array nor the wipe may be dropped as dead.
__attribute__((noinline)) void scrub_stack() {
  unsigned char area[scrub_bytes];
  secure_wipe(area, sizeof area);
  __asm__ __volatile__("" : : "r"(area) : "memory");
}
