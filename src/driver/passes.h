// The last phase of a run: open the streams the mode calls for, make the
// initialisation vector, run the encryption or decryption pass in CBC mode, close
// the streams, remove an output that received no data, wipe, report and exit 0.
//
// Encrypted file format: an 8-byte vector (bytes 0..7 of the MD5 digest of the
// full entropy pool), then one cipher block per 8 bytes of plaintext (the last one
// zero-filled), then a trailer of n mod 8 bytes (digest bytes 8 on) whose length
// says how much of the last block is plaintext. No header, length or checksum.
#pragma once

#include "crypto/blowfish.h"
#include "driver/options.h"

[[noreturn]] void run_passes(RunOptions& options, KeySchedule& schedule);
