#include "safety/wipe.h"

#include <cstddef>

// see safety/wipe.h
//
// noinline, so that the array really lies below the caller's frame, where the
// callees it made earlier had theirs; the frame is the array and the return
// address with the saved frame pointer, which leaves no gap unwritten. The empty
// asm that takes the array's address and clobbers memory tells the compiler the
// bytes are used afterwards, so neither the array nor the wipe may be dropped as
// dead.
template <std::size_t bytes>
__attribute__((noinline)) void scrub_stack_area() {
  unsigned char area[bytes];
  secure_wipe(area, sizeof area);
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

template void scrub_stack_area<scrub_area_bytes[0]>();
template void scrub_stack_area<scrub_area_bytes[1]>();
template void scrub_stack_area<scrub_area_bytes[2]>();
template void scrub_stack_area<scrub_area_bytes[3]>();
template void scrub_stack_area<scrub_area_bytes[4]>();
