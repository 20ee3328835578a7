/*
 * Defines the shared typed-text buffer and wipes its text bytes.
 */
#include "safety/typed_text.h"

#include "safety/wipe.h"

TypedTextBuffer typed_text_buffer{};

// see safety/typed_text.h
void wipe_typed_text() {
  secure_wipe(typed_text_buffer.typed_text, sizeof typed_text_buffer.typed_text);
}
