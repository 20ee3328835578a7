// The program's one pass through a run: start-up and banner, command line, key,
// streams, the encryption or decryption pass, and the end of the run. It never
// returns: every path ends in process_exit (status 0 after a completed run, 1 after
// the usage text or a fatal error).
#pragma once

[[noreturn]] void driver_main(int argc, char** argv);
