// The last phase of a run: open the streams the mode calls for, make the
// initialisation vector, run the encryption or decryption pass in CBC mode, close
// the streams, remove an output that received no data, wipe, report and exit 0.
//
// Encrypted file format: an 8-byte vector (bytes 0..7 of the MD5 digest of the
// full entropy pool), then one cipher block per 8 bytes of plaintext (the last one
// zero-filled), then a trailer of n mod 8 bytes (digest bytes 8 on) whose length
// says how much of the last block is plaintext. No header, length or checksum.
//
// Encrypting in place keeps a way back until the file is complete and closed
// (driver/in_place.h): a failure puts the file back as it was, and never rubs it
// out. First it makes sure of the room the pass and the way back need (fatal 476
// otherwise, the file untouched): the growth reserved where the file system can,
// else its new blocks found free; where overwriting may take new blocks, or the
// file system cannot be told, the whole file found free (twice without a clone).
// A file that another program changes during the run is an error: 570, the output
// rubbed out; in place 571, the file left as it is.
#pragma once

#include "crypto/blowfish.h"
#include "driver/options.h"

[[noreturn]] void run_passes(RunOptions& options, KeySchedule& schedule);
