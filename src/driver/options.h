// The command line: the parsed options of a run, the two scanners over the
// argument vector, the checks after the scan and the access tests.
//
// Module state: the scanners' positions (option_index, operand_index), both
// starting at 1, each advanced only by its own scanner, so options and file names
// may be mixed in any order.
//
// Errors end the run: an option letter outside the table through print_usage,
// everything else through fatal (errors 280 to 348). Nothing is registered for
// clean-up in this phase, so those exits only report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/run.h"

constexpr int key_text_limit = 256;  // characters taken from an option or a typed entry
// Room for the characters, a line end and the terminator.
constexpr std::size_t key_buffer_bytes = key_text_limit + 2;
constexpr std::int16_t default_page_lines = 25;

struct RunOptions {
  RunMode mode;
  bool from_keyboard;   // -ek
  bool to_screen;       // -ds
  bool overlay;         // -eo
  bool pause_for_disk;  // -f
  std::int16_t page_lines;
  // No -l, or one that gives the default: on a terminal a page is its height.
  bool page_fits_screen;
  std::int16_t echo_char;  // '#', or -1 for clear echo (-c)
  char key_text[key_buffer_bytes];
  bool is_pass_phrase;
  // Names of any length: they point into the argument vector, or at "keyboard" and
  // "screen" once the streams are opened.
  const char* source_name;
  const char* dest_name;
};

void set_defaults(RunOptions& options);

// The letter of the next word that begins with '-' (0..255; 0 for a lone '-'), or
// -1 when none is left. *option_text, when given, is the text that belongs to the
// option (after the letter, or after "letter=" when that is not empty); never
// left unset. It points into the word, so the caller can wipe it there.
int next_option(int argc, char** argv, char** option_text);
// The next word that does not begin with '-', or nullptr.
char* next_operand(int argc, char** argv);
void reset_scanners();

// 0 when the names are equal ignoring the case of ASCII letters; else the first
// difference of folded characters.
int compare_names_nocase(const char* first, const char* second);

// Prints "Error: <error_text>" first when given, then the usage lines; exit status 1.
[[noreturn]] void print_usage(const char* name, const char* error_text);

// Scans and checks the whole command line into options, takes the entropy samples
// of this phase (sample_while_encrypting) and checks for an interrupt after each,
// makes the data-disk pause and runs the access tests. Wipes the text of -k and -p
// from the argument vector once copied.
void read_command_line(int argc, char** argv, RunOptions& options);
