// Wiping secrets. Every buffer that held a key, pass-phrase, derived key, typed
// plaintext or key schedule is cleared with secure_wipe (base/bytes.h, the one
// wipe of every layer), which the compiler cannot drop as a dead store.
#pragma once

#include "base/bytes.h"

// Overwrites with zeros the stack below the caller's frame (about 64 KiB), where
// callees that handled a secret left their locals and saved registers.
void scrub_stack();
