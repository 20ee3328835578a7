// Wiping secrets. Every buffer that held a key, pass-phrase, derived key, typed
// plaintext or key schedule is cleared with secure_wipe, which the compiler cannot
// drop as a dead store (explicit_bzero where the C library has it, else writes
// through a volatile pointer).
#pragma once

#include <cstddef>

void secure_wipe(void* data, std::size_t n);

// Overwrites with zeros the stack below the caller's frame (about 64 KiB), where
// callees that handled a secret left their locals and saved registers.
void scrub_stack();
