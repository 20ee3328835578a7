// see pause.h
#include "io/pause.h"

#include <cstring>

#include "io/keystroke.h"
#include "platform/platform.h"
#include "safety/fatal.h"

int pause_for_key(const char* message) {
  platform::console_keys_begin();
  // Keys typed earlier (while the text scrolled, say) must not end this pause.
  int key = 0;
  while (key >= 0 && platform::console_key_waiting()) key = read_keystroke_unchecked();
  platform::msg_write(message, std::strlen(message));
  if (key >= 0) key = read_keystroke_unchecked();
  platform::console_keys_end();
  if (key < 0) check_interrupt();
  return key;
}
