// The typed plaintext of the keyboard mode not yet handed out. It lives here,
// below the block source that fills it, so that the fatal exit can wipe it.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a longest line (513 characters of a clear-echo read) and its line
// feed while up to 7 bytes are still held: 521 bytes, rounded up to whole blocks.
constexpr std::size_t typed_text_bytes = 528;

struct TypedTextBuffer {
  std::uint8_t typed_text[typed_text_bytes];
  int typed_fill;
  bool typed_ended;
};

extern TypedTextBuffer typed_text_buffer;

// Wipes all of typed_text; fill and end flag are left as they are.
void wipe_typed_text();
