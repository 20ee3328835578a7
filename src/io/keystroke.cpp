// see keystroke.h
#include "io/keystroke.h"

#include "platform/platform.h"
#include "safety/fatal.h"

namespace {

constexpr int key_escape = 27;
// A byte that follows an escape within this time was sent with it by the
// terminal for one key; a person does not type that fast.
constexpr int escape_wait_ms = 50;

// Control sequence bytes: parameters and intermediates, then one final byte.
bool is_sequence_middle(int c) { return c >= 0x20 && c <= 0x3F; }
bool is_sequence_final(int c) { return c >= 0x40 && c <= 0x7E; }

// Takes the byte just peeked.
void take_peeked() { static_cast<void>(platform::console_read_byte()); }

// A peek that found nothing may have been cut short by a signal; the key then
// reads as -1 like any interrupted read.
bool interrupted(int peeked) { return peeked < 0 && platform::interrupt_pending() != 0; }

}  // namespace

int read_keystroke_unchecked() {
  const int first = platform::console_read_byte();
  if (first < 0) return -1;
  if (first != key_escape) return first;

  const int next = platform::console_peek_byte(escape_wait_ms);
  if (interrupted(next)) return -1;
  if (next == '[') {
    take_peeked();
    // Each byte is looked at before it is taken, so that a sequence cut short
    // never swallows the key after it (an Enter, say).
    for (;;) {
      const int c = platform::console_peek_byte(escape_wait_ms);
      if (interrupted(c)) return -1;
      if (is_sequence_final(c)) {
        take_peeked();
        break;
      }
      if (!is_sequence_middle(c)) break;
      take_peeked();
    }
    return 0;
  }
  if (next == 'O') {
    take_peeked();
    const int c = platform::console_peek_byte(escape_wait_ms);
    if (interrupted(c)) return -1;
    if (is_sequence_middle(c) || is_sequence_final(c)) take_peeked();
    return 0;
  }
  // A lone escape: the user's "erase the line". The byte after it, if any, is a
  // key of its own.
  return key_escape;
}

int read_keystroke() {
  const int key = read_keystroke_unchecked();
  if (key < 0) check_interrupt();
  return key;
}
