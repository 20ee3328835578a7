// The keystroke pause: used for the data-disk prompt and by the screen pager.
#pragma once

// Discards keystrokes typed ahead, writes message to the message stream, waits for
// one key and returns its code (-1 when no more input can come). An interrupt
// during the wait ends the run through the interrupt error.
int pause_for_key(const char* message);
