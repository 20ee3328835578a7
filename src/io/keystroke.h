// The keystroke reader, below both the console reads of io and the keystroke pause,
// which the pager calls: every key the program takes one at a time comes through it.
// It keeps no state of its own (the platform holds the read-ahead).
#pragma once

// The next keystroke: a byte 0..255, or -1 when no more input can come. A whole
// escape sequence of a cursor or function key (ESC [ parameters final, ESC O x)
// reads as a single 0; an escape that no '[' or 'O' follows within 50 ms reads
// as 27 and leaves the next byte unread. Call it between console_keys_begin and
// console_keys_end. An interrupted read ends the run through the interrupt error.
int read_keystroke();
// The same without the interrupt check: -1 also when the read was interrupted,
// for a caller that must wipe what it holds before the run ends.
int read_keystroke_unchecked();
