// The key: from the -k/-p text or from a dialogue typed twice, checked against the
// length rules, turned into the Blowfish key (a key of 8..16 characters as typed,
// a pass-phrase of 32 or more through MD5), set up in the schedule and registered
// for the fatal exit. Every buffer that held the secret is wiped as soon as it has
// served and before every fatal exit of this phase (errors 365 to 451).
#pragma once

#include "crypto/blowfish.h"
#include "driver/options.h"

constexpr int min_key_length = 8;
constexpr int max_key_length = 16;
constexpr int min_pass_phrase_length = 32;

// Removes one pair of double quotes around text; returns the new length.
int strip_quotes(char* text);

// After this returns, no buffer of the driver holds the secret; only the schedule
// carries it.
void set_up_key(RunOptions& options, KeySchedule& schedule);
