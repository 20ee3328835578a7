// The last phase of a run: the streams, the pass and the end of the run.
//
// Encrypted file format: an 8-byte vector (bytes 0..7 of the MD5 digest of the
// full entropy pool and 16 bytes of the system's random source), then one cipher
// block per 8 bytes of plaintext (the last one zero-filled), then a trailer of
// n mod 8 bytes (digest bytes 8 on) whose length says how much of the last block
// is plaintext. No header, length or checksum.
#pragma once

#include "crypto/blowfish.h"
#include "driver/options.h"

// Opens the streams the mode calls for, registers a new output for rub-out, runs
// the encryption or decryption pass in CBC mode, closes the streams, removes an
// output that received no data, wipes the working blocks, the typed text and the
// key schedule, prints the completion line and exits with status 0. NEVER returns.
// Encrypting in place keeps a way back until the file is complete and closed
// (driver/in_place.h): a failure puts the file back as it was, and never rubs it
// out; with no room for the pass and its way back the run ends before the file is
// touched (error_no_room_in_place).
// An input that another program changes during the run ends it: error_input_changed
// with the output rubbed out, or in place error_changed_in_place with the file left
// as it is.
[[noreturn]] void run_passes(RunOptions& options, KeySchedule& schedule);
