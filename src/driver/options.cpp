#include "driver/options.h"

#include <cstdlib>
#include <cstring>

#include "driver/run.h"
#include "io/pause.h"
#include "platform/platform.h"
#include "safety/fatal.h"
#include "safety/shown_text.h"
#include "safety/wipe.h"

// The rules here have a twin: the model in fuzz/fuzz_command_line.cpp, written
// from the same rules, which the fuzz target and ctest's replay of its seeds
// (fuzz_replay.fuzz_command_line) hold this code to, outcome by outcome. A rule
// added or changed here is added or changed there, under the same error name;
// each function below says which part of the model mirrors it.

namespace {

int option_index = 1;
int operand_index = 1;

char empty_text[1] = {'\0'};

// -k and -p: the text is copied (at most key_text_limit characters) and then wiped
// where it stood, so that it no longer shows in the process list.
void take_key_text(RunOptions& options, char* text) {
  std::size_t length = std::strlen(text);
  std::size_t taken = length < key_text_limit ? length : key_text_limit;
  secure_wipe(options.key_text, sizeof options.key_text);
  std::memcpy(options.key_text, text, taken);
  secure_wipe(text, length);
}

std::int16_t page_lines_from(const char* text) {
  // In the manner of atoi: leading blanks and a sign, digits up to the first
  // non-digit, 0 without digits; the field is 16 bits wide.
  long value = std::strtol(text, nullptr, 10);
  return static_cast<std::int16_t>(value);
}

// The fuzz model's option loop mirrors this, and next_option.
void dispatch(int letter, char* text, RunOptions& options) {
  switch (letter) {
    case 'c': options.echo_char = -1; break;
    case 'd':
      if (options.mode != RunMode::none) fatal(error_decrypt_after_a_mode);
      options.mode = RunMode::decrypt;
      if (text[0] == 's') {
        options.to_screen = true;
      } else if (text[0] == 'o') {
        fatal(error_decrypt_in_place);
      }
      break;
    case 'e':
      if (options.mode != RunMode::none) fatal(error_encrypt_after_a_mode);
      options.mode = RunMode::encrypt;
      if (text[0] == 'k') {
        options.from_keyboard = true;
      } else if (text[0] == 'o') {
        options.overlay = true;
      }
      break;
    case 'f': options.pause_for_disk = true; break;
    case 'h':
    case '?': print_usage(program_name(), nullptr);
    case 'k':
      options.is_pass_phrase = false;
      take_key_text(options, text);
      break;
    case 'l': options.page_lines = page_lines_from(text); break;
    case 'p': take_key_text(options, text); break;
    default: print_usage(program_name(), "unexpected option");
  }
}

// The fuzz model's part "check_names" mirrors this.
void check_names(int argc, char** argv, RunOptions& options) {
  char* first = next_operand(argc, argv);
  if (first == nullptr) fatal(error_no_file_name);
  options.source_name = first;

  char* second = next_operand(argc, argv);
  if (options.from_keyboard || options.to_screen || options.overlay) {
    if (second != nullptr) {
      if (options.from_keyboard) fatal(error_keyboard_two_names);
      if (options.to_screen) fatal(error_screen_two_names);
      fatal(error_in_place_two_names);
    }
  } else {
    if (second == nullptr) fatal(error_second_name_missing);
    options.dest_name = second;
  }
}

bool exists_unwritable(const char* name) {
  return platform::file_access(name, platform::Access::exists) &&
         !platform::file_access(name, platform::Access::writable);
}

// A directory passes the access test of a file but holds no bytes to read: refused
// here, before the key is asked for and before any output is opened. (A name that
// becomes a directory after this test is refused again when it is opened.)
bool readable_file(const char* name, platform::Access how) {
  return platform::file_access(name, how) && !platform::file_is_directory(name);
}

// The fuzz model's part "test_access" mirrors this (with the in-memory files the
// target sets up).
void test_access(const RunOptions& options) {
  const char* source = options.source_name;
  if (options.from_keyboard) {
    if (exists_unwritable(source)) fatal(error_typed_output_unwritable, source);
  } else if (options.to_screen) {
    if (!readable_file(source, platform::Access::readable)) {
      fatal(error_screen_input_unreadable, source);
    }
  } else if (options.overlay) {
    if (!readable_file(source, platform::Access::read_write)) {
      fatal(error_in_place_file_unusable, source);
    }
  } else {
    const char* dest = options.dest_name;
    if (!readable_file(source, platform::Access::readable)) {
      fatal(error_input_unreadable, source);
    }
    if (exists_unwritable(dest)) fatal(error_output_unwritable, dest);
    // The textual test first, then the same file under another spelling, through a
    // link or a hard link: opening the output would truncate the input.
    if (compare_names_nocase(source, dest) == 0 || platform::file_same(source, dest)) {
      fatal(error_names_equal, source, dest);
    }
  }
}

}  // namespace

void set_defaults(RunOptions& options) {
  secure_wipe(options.key_text, sizeof options.key_text);
  options.mode = RunMode::none;
  options.from_keyboard = false;
  options.to_screen = false;
  options.overlay = false;
  options.pause_for_disk = false;
  options.page_lines = 0;
  options.page_fits_screen = false;
  options.echo_char = '#';
  options.is_pass_phrase = true;
  options.source_name = "";
  options.dest_name = "";
}

int next_option(int argc, char** argv, char** option_text) {
  if (option_text != nullptr) *option_text = empty_text;
  char* word = nullptr;
  while (option_index < argc) {
    char* candidate = argv[option_index++];
    if (candidate[0] == '-') {
      word = candidate;
      break;
    }
  }
  if (word == nullptr) return -1;

  int letter = static_cast<unsigned char>(word[1]);
  if (letter != 0 && option_text != nullptr) {
    if (word[2] == '=') {
      if (word[3] != '\0') *option_text = word + 3;
    } else if (word[2] != '\0') {
      *option_text = word + 2;
    }
  }
  return letter;
}

char* next_operand(int argc, char** argv) {
  while (operand_index < argc) {
    char* word = argv[operand_index++];
    if (word[0] != '-') return word;
  }
  return nullptr;
}

void reset_scanners() {
  option_index = 1;
  operand_index = 1;
}

int compare_names_nocase(const char* first, const char* second) {
  auto fold = [](const char* text, std::size_t i) {
    int c = static_cast<unsigned char>(text[i]);
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  };
  for (std::size_t i = 0;; ++i) {
    int a = fold(first, i);
    int b = fold(second, i);
    if (a == 0 || a != b) return a - b;
  }
}

// The fuzz model (usage_lines) and the end-to-end tests (USAGE_LINES) hold this
// text too.
void print_usage(const char* name, const char* error_text) {
  if (error_text != nullptr) platform::msg_printf("Error: %s\n", error_text);
  shown_printf("Usage summary: %s [options] file1.abc [file2.xyz] [options]\n", name);
  platform::msg_printf(
      " file1.abc: name of first (usually input) file.\n"
      " file2.xyz: optional, name of second (usually output) file.\n"
      "Options:\n"
      " -c  clear echo.\n"
      " -d  to decrypt and write to a new file.\n"
      " -ds to decrypt and write to the screen.\n"
      " -e  to encrypt and write to a new file.\n"
      " -eo to encrypt and overlay same file.\n"
      " -ek to encrypt keyboard input.\n"
      " -f  to pause for data floppy disk.\n"
      " -h  to print this usage help and exit.\n"
      " -l=nn to change screen output line count.\n");
  // The -k/-p text may already have been taken from the command line.
  wipe_registered_secrets();
  platform::process_exit(1);
}

// The fuzz model mirrors the order of the parts and the checks between them, and
// counts the samples taken between them: the pool's fill after the run shows each.
void read_command_line(int argc, char** argv, RunOptions& options) {
  char* text = nullptr;
  for (int letter = next_option(argc, argv, &text); letter != -1;
       letter = next_option(argc, argv, &text)) {
    dispatch(letter, text, options);
    sample_while_encrypting(options.mode);
    check_interrupt();
  }

  if (argc < 2) print_usage(program_name(), nullptr);
  if (options.mode == RunMode::none) {
    fatal(error_no_mode);
  }
  if (options.page_lines == 0) {
    options.page_lines = default_page_lines;
    options.page_fits_screen = true;
  }
  check_names(argc, argv, options);
  sample_while_encrypting(options.mode);
  check_interrupt();

  if (options.pause_for_disk) {
    pause_for_key("Insert data disk and press any key to continue...\n");
    sample_while_encrypting(options.mode);
    check_interrupt();
  }
  test_access(options);
  sample_while_encrypting(options.mode);
  check_interrupt();
}
