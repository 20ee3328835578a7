// see console_input.h
#include "io/console_input.h"

#include <cstring>

#include "io/keystroke.h"
#include "platform/platform.h"
#include "safety/fatal.h"
#include "safety/wipe.h"

namespace {

constexpr int key_backspace = 8;
constexpr int key_line_feed = 10;
constexpr int key_return = 13;
constexpr int key_escape = 27;
constexpr int key_space = 32;
constexpr int key_delete = 127;
constexpr int bell = 7;

void console_erase_sequence() {
  platform::console_put(key_backspace);
  platform::console_put(key_space);
  platform::console_put(key_backspace);
}

}  // namespace

int read_console_line(char* buffer, int size) {
  // An empty string first, so that a failed read leaves nothing behind.
  buffer[0] = '\0';
  // Room for size + 1 characters and the NUL: one character more than the caller
  // asked for, which is how an overlong line shows itself to the caller.
  if (platform::stdin_read_line(buffer, size + 2) <= 0) {
    buffer[0] = '\0';
    check_interrupt();
    return 0;
  }
  const std::size_t length = std::strlen(buffer);
  if (length == 0) return 0;
  // Only one line end goes: a line typed with CR LF keeps its CR.
  const char last = buffer[length - 1];
  if (last == '\r' || last == '\n') {
    buffer[length - 1] = '\0';
    return static_cast<int>(length - 1);
  }
  return static_cast<int>(length);
}

int erase_last_char(int echo, char* buffer, int count) {
  if (count < 1) {
    platform::msg_putc(bell);
    return 0;
  }
  buffer[count - 1] = '\0';
  if (echo != 0) console_erase_sequence();
  return count - 1;
}

int read_masked_line(char* buffer, int limit, int echo) {
  // No-echo mode for the whole line: between two keystroke reads the terminal
  // would otherwise echo, in clear, whatever a fast typist has already typed.
  platform::console_keys_begin();
  int count = 0;
  while (count < limit) {
    const int key = read_keystroke_unchecked();
    if (key == -1) {
      // The caller gives up on the line anyway; wiping it here also covers the
      // interrupt, which ends the run before the caller could.
      secure_wipe(buffer, static_cast<std::size_t>(count));
      platform::console_keys_end();
      check_interrupt();
      return -1;
    }
    if (key == key_return || key == key_line_feed) break;
    if (key == key_space) {
      buffer[count++] = static_cast<char>(key);
      if (echo != 0) platform::console_put(key_space);
    } else if (key > key_space && key < key_delete) {
      buffer[count++] = static_cast<char>(key);
      if (echo != 0) platform::console_put(echo);
    } else if (key == key_backspace || key == key_delete) {
      count = erase_last_char(echo, buffer, count);
    } else if (key == key_escape) {
      while (count != 0) count = erase_last_char(echo, buffer, count);
    }
    // Every other code (controls, 128..255, the 0 of a cursor or function key)
    // is ignored, so the stored line holds printable ASCII only.
  }
  buffer[count] = '\0';
  // The line feed goes out whatever the echo, without a carriage return: the
  // prompt that follows begins with its own.
  platform::console_put(key_line_feed);
  platform::console_keys_end();
  return count;
}
