// Wiping secrets. Every buffer that held a key, pass-phrase, derived key, typed
// plaintext or key schedule is cleared with secure_wipe (base/bytes.h, the one
// wipe of every layer), which the compiler cannot drop as a dead store.
#pragma once

#include "base/bytes.h"

// Overwrites with zeros the stack below the caller's frame, where callees that
// handled a secret left their locals and saved registers: scrub_stack_bytes of it,
// 64 KiB or what the stack size limit leaves below the caller less a margin,
// whichever is smaller (0 when the limit leaves no more than the margin), so that
// the scrub itself never grows the stack past its limit.
void scrub_stack();
std::size_t scrub_stack_bytes();
