// Every error that ends a run, in one table: the name the code raises it by, its
// line number, and its message. The number and the message are what the user sees
// ("<program>(<line>) error: <message>"), and the manual's DIAGNOSTICS lists them
// all; a test holds this table and that list to each other both ways.
//
// A number is fixed for good once it is out: scripts and the manual know it. Two
// error points that share a message (the same text under 365 and 381, say) keep
// numbers of their own, so that the number tells which of them it was.
//
// Adding an error: its message below (or one that is already there), its row in
// QUILLANE_ERRORS, its entry in the manual's DIAGNOSTICS, and fatal(its name, ...)
// where it is met; CONTRIBUTING.md names the tests (and the fuzz model) it needs.
#pragma once

#include <cstddef>

// An error point: a line number and, in its type, the message that goes with it,
// so that the number cannot be given with another message, and the compiler
// checks the message's conversions against the values given at each call (fatal).
template <const char* Message>
struct ErrorPoint {
  int line;
  static constexpr const char* message = Message;
};

// The messages, each once. They end in their own line feed.
inline constexpr char message_both_flags[] = "Both -e and -d flags given.\n";
inline constexpr char message_overlay_ciphertext[] = "Plaintext can not overlay ciphertext.\n";
inline constexpr char message_no_flag[] = "Neither -e(ncrypt) nor -d(ecrypt) flag given...\n";
inline constexpr char message_no_file_name[] = "No file name given\n";
inline constexpr char message_keyboard_two_names[] =
    "Reading from keyboard, two file names given\n";
inline constexpr char message_screen_two_names[] = "Writing to screen, two file names given\n";
inline constexpr char message_overlay_two_names[] = "Overlay flag, two file names given\n";
inline constexpr char message_second_name_missing[] = "Second file name missing\n";
inline constexpr char message_no_write_access[] = "No write access, %s\n";
inline constexpr char message_no_read_access[] = "No file or no read access, %s\n";
inline constexpr char message_no_read_write_access[] = "No file or no read/write access, %s\n";
inline constexpr char message_names_equal[] = "File names equal, %s %s\n";
inline constexpr char message_console_error[] = "Error reading console, quitting\n";
inline constexpr char message_null_key[] = "Null key or pass-phrase, quitting\n";
inline constexpr char message_key_too_short[] = "Key must be at least %d characters long\n";
inline constexpr char message_pass_phrase_too_short[] =
    "Pass-phrase must be at least %d characters long\n";
inline constexpr char message_pass_phrase_hash[] = "Unexpected pass-phrase hash error?\n";
inline constexpr char message_key_length[] = "Unexpected key length error %d\n";
inline constexpr char message_pad_initialization[] = "Unexpected pad initialization error?\n";
inline constexpr char message_cannot_write[] = "Can't open %s for writing?\n";
inline constexpr char message_cannot_read[] = "Can't open %s for reading?\n";
inline constexpr char message_cannot_update[] = "Can't open %s for update?\n";
inline constexpr char message_no_room[] = "No room to encrypt %s in place\n";
inline constexpr char message_vector_hash[] = "Unexpected I.V. hash error?\n";
inline constexpr char message_writing[] = "Error writing to %s\n";
inline constexpr char message_reading[] = "Error reading from %s\n";
inline constexpr char message_input_changed[] = "%s changed while it was being read\n";
inline constexpr char message_changed_in_place[] = "%s changed during the pass, left as it is\n";
inline constexpr char message_interrupted[] = "Interrupted, quitting\n";

// The errors of the output's writes share a type, so that a write can be handed
// the error of its point.
using WriteError = ErrorPoint<message_writing>;

// X(name, line, message), in the order of the line numbers.
// clang-format off
#define QUILLANE_ERRORS(X)                                                                \
  /* the command line */                                                                  \
  X(error_decrypt_after_a_mode,        280, message_both_flags)                           \
  X(error_decrypt_in_place,            283, message_overlay_ciphertext)                   \
  X(error_encrypt_after_a_mode,        288, message_both_flags)                           \
  X(error_no_mode,                     302, message_no_flag)                              \
  X(error_no_file_name,                311, message_no_file_name)                         \
  X(error_keyboard_two_names,          316, message_keyboard_two_names)                   \
  X(error_screen_two_names,            317, message_screen_two_names)                     \
  X(error_in_place_two_names,          318, message_overlay_two_names)                    \
  X(error_second_name_missing,         322, message_second_name_missing)                  \
  X(error_typed_output_unwritable,     336, message_no_write_access)                      \
  X(error_screen_input_unreadable,     339, message_no_read_access)                       \
  X(error_in_place_file_unusable,      343, message_no_read_write_access)                 \
  X(error_input_unreadable,            346, message_no_read_access)                       \
  X(error_output_unwritable,           347, message_no_write_access)                      \
  X(error_names_equal,                 348, message_names_equal)                          \
  /* the key */                                                                           \
  X(error_first_entry_unreadable,      365, message_console_error)                        \
  X(error_first_entry_empty,           372, message_null_key)                             \
  X(error_confirmation_unreadable,     381, message_console_error)                        \
  X(error_confirmation_empty,          388, message_null_key)                             \
  X(error_typed_key_too_short,         397, message_key_too_short)                        \
  X(error_typed_pass_phrase_too_short, 403, message_pass_phrase_too_short)                \
  X(error_given_pass_phrase_too_short, 421, message_pass_phrase_too_short)                \
  X(error_given_key_too_short,         425, message_key_too_short)                        \
  X(error_pass_phrase_hash,            435, message_pass_phrase_hash)                     \
  X(error_key_length,                  444, message_key_length)                           \
  X(error_key_set_up,                  451, message_pad_initialization)                   \
  /* the streams */                                                                       \
  X(error_typed_output_open,           458, message_cannot_write)                         \
  X(error_screen_input_open,           466, message_cannot_read)                          \
  X(error_in_place_open,               473, message_cannot_update)                        \
  X(error_no_room_in_place,            476, message_no_room)                              \
  X(error_input_open,                  481, message_cannot_read)                          \
  X(error_output_open,                 483, message_cannot_write)                         \
  /* the passes */                                                                        \
  X(error_vector_hash,                 494, message_vector_hash)                          \
  X(error_vector_write,                506, message_writing)                              \
  X(error_cipher_block_write,          516, message_writing)                              \
  X(error_trailer_write,               522, message_writing)                              \
  X(error_no_vector,                   533, message_reading)                              \
  X(error_input_read,                  536, message_reading)                              \
  X(error_plaintext_write,             540, message_writing)                              \
  X(error_last_block_write,            555, message_writing)                              \
  X(error_output_close,                562, message_writing)                              \
  X(error_input_changed,               570, message_input_changed)                        \
  X(error_changed_in_place,            571, message_changed_in_place)                     \
  /* any time */                                                                          \
  X(error_interrupted,                 600, message_interrupted)                          \
  X(error_typed_text_unreadable,       808, message_console_error)
// clang-format on

#define QUILLANE_ERROR_POINT(name, line, message) inline constexpr ErrorPoint<message> name{line};
QUILLANE_ERRORS(QUILLANE_ERROR_POINT)
#undef QUILLANE_ERROR_POINT

// The table as data, for the test that holds it to the manual.
struct ErrorRow {
  const char* name;
  int line;
  const char* message;
};

#define QUILLANE_ERROR_ROW(name, line, message) ErrorRow{#name, line, message},
inline constexpr ErrorRow error_table[] = {QUILLANE_ERRORS(QUILLANE_ERROR_ROW)};
#undef QUILLANE_ERROR_ROW

inline constexpr std::size_t error_count = sizeof error_table / sizeof error_table[0];

// Each number names one error point: the rows go up strictly.
constexpr bool error_lines_ascend() {
  for (std::size_t i = 1; i < error_count; ++i) {
    if (error_table[i - 1].line >= error_table[i].line) return false;
  }
  return true;
}
static_assert(error_lines_ascend(), "every error has a number of its own, in ascending order");
