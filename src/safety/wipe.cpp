#include "safety/wipe.h"

#include <algorithm>
#include <cstddef>

#include "platform/platform.h"

namespace {

constexpr std::size_t scrub_bytes = 64 * 1024;
// Left untouched below the scrub, out of the room the stack limit allows: the
// wipe's own frame, and the frame the system pushes for a signal that arrives
// meanwhile (a few KiB, with the vector registers saved). A stack grown past its
// limit ends the process with SIGSEGV.
constexpr std::size_t scrub_margin_bytes = 8 * 1024;

}  // namespace

// see safety/wipe.h
std::size_t scrub_stack_bytes() {
  const std::size_t room = platform::stack_room();
  return room > scrub_margin_bytes ? std::min(scrub_bytes, room - scrub_margin_bytes) : 0;
}

namespace {

// noinline, so that the area really lies below the caller's frame, where the
// callees it made earlier had theirs. The empty asm that takes the area's
// address and clobbers memory tells the compiler the bytes are used afterwards,
// so neither the area nor the wipe may be dropped as dead.
__attribute__((noinline)) void scrub_whole() {
  unsigned char area[scrub_bytes];
  secure_wipe(area, sizeof area);
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

// Less than the whole, under a small stack limit: the size is known only now,
// hence alloca, since a fixed array of the whole size would be set up (and, with
// stack-clash protection, probed page by page) past the limit. The few bytes of
// padding in this frame's own head keep what they held.
__attribute__((noinline)) void scrub_part(std::size_t n) {
  unsigned char* area = static_cast<unsigned char*>(__builtin_alloca(n));
  secure_wipe(area, n);
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace

// see safety/wipe.h
//
// Both calls are the last thing done, so an optimised build makes them sibling
// calls that take over this frame: no frame of ours lies between the caller's and
// the area.
void scrub_stack() {
  const std::size_t n = scrub_stack_bytes();
  if (n == scrub_bytes) {
    scrub_whole();
  } else if (n > 0) {
    scrub_part(n);
  }
}
