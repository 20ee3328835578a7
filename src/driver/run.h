// What the driver owns for the whole run and shares between its phases.
#pragma once

#include "crypto/blowfish.h"
#include "driver/options.h"
#include "safety/entropy.h"

extern EntropyPool entropy_pool;

// One entropy sample, but only while the mode is encrypt: the samples follow the
// user's actions, and only an encryption needs a vector. The first such call of a
// run first takes the sample that start-up left due. Then, in every mode, the point
// where an interrupt that arrived outside any console read is noticed.
void sample_if_encrypting_and_check_interrupt(const RunOptions& options);

// The program's path with its extension cut (directories kept), for the
// completion line.
const char* program_path_cut();
