// What the phases of a run share, set up at start-up: the mode, the entropy pool
// with the samples that fill it while the user acts, and the program's path.
// Every phase may call these; they call no phase.
#pragma once

#include "safety/entropy.h"

enum class RunMode { none, encrypt, decrypt };

extern EntropyPool entropy_pool;

// The first step of start-up: keeps the program's path (argv[0], or "quillane"
// when there is none), puts the start-up values in the pool and leaves the
// start-up sample due, prints the banner and sets program_name.
void run_start_up(int argc, char** argv);

// Takes one entropy sample when mode is encrypt, and nothing otherwise; the first
// sample of a run is preceded by the one that start-up left due.
void sample_while_encrypting(RunMode mode);

// Returns the program's path with its extension cut (directories kept), for the
// completion line.
const char* program_path_cut();
