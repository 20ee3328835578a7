// see shown_text.h
#include "safety/shown_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "safety/utf8.h"

namespace {

constexpr unsigned char last_control = 0x1F;
constexpr unsigned char delete_char = 0x7F;
constexpr char hex_digits[] = "0123456789abcdef";

bool is_control(unsigned char c) { return c <= last_control || c == delete_char; }

// The visible form of byte c into out (at most 4 bytes); its length.
std::size_t show_byte(unsigned char c, char* out) {
  char letter = 0;
  switch (c) {
    case 0x1B: letter = 'e'; break;
    case '\n': letter = 'n'; break;
    case '\r': letter = 'r'; break;
    case '\t': letter = 't'; break;
    default: break;
  }
  out[0] = '\\';
  if (letter != 0) {
    out[1] = letter;
    return 2;
  }
  out[1] = 'x';
  out[2] = hex_digits[c >> 4];
  out[3] = hex_digits[c & 0x0F];
  return 4;
}

// One character of a message as this stream gets it: its length in bytes, and
// whether each of them is shown in visible form.
struct Piece {
  std::size_t length;
  bool shown;
};

Piece next_piece(const char* text, std::size_t n, bool terminal) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  char32_t code = 0;
  const int length = utf8_sequence(bytes, n, &code);
  // A byte that is not part of well-formed UTF-8 (also the start of a character
  // cut short by the end of the text) stands alone.
  if (length <= 0) return Piece{1, true};
  if (length == 1) return Piece{1, is_control(bytes[0])};
  return Piece{static_cast<std::size_t>(length),
               utf8_is_c1(code) || (terminal && utf8_hides_text(code))};
}

// Writes n bytes of text with every control character (C0, DEL and C1), every
// byte that is not part of well-formed UTF-8 and, on a terminal, every
// character that hides text, in visible form, byte by byte.
bool write_shown(const char* text, std::size_t n, bool terminal) {
  bool ok = true;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const Piece piece = next_piece(text + i, n - i, terminal);
    if (piece.shown) {
      if (i > start) ok = platform::msg_write(text + start, i - start) && ok;
      for (std::size_t k = i; k < i + piece.length; ++k) {
        char form[4];
        ok = platform::msg_write(form, show_byte(static_cast<unsigned char>(text[k]), form)) && ok;
      }
      start = i + piece.length;
    }
    i += piece.length;
  }
  if (n > start) ok = platform::msg_write(text + start, n - start) && ok;
  return ok;
}

}  // namespace

bool shown_vprintf(const char* format, std::va_list args) {
  // Most messages fit here; a long name gets memory of its own.
  char local[shown_local_bytes];
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(local, sizeof local, format, args);
  char* text = local;
  if (length >= 0 && static_cast<std::size_t>(length) >= sizeof local) {
    text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (text != nullptr) {
      std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, again);
    }
  }
  va_end(again);
  if (length < 0 || text == nullptr) return false;

  auto n = static_cast<std::size_t>(length);
  const bool line_end = n > 0 && text[n - 1] == '\n';
  // Whether hiding characters count is asked of the stream for each message:
  // what shows a transcript later is its reader's business.
  bool ok = write_shown(text, line_end ? n - 1 : n, platform::msg_is_terminal());
  if (line_end) ok = platform::msg_putc('\n') && ok;
  ok = platform::msg_flush() && ok;
  if (text != local) std::free(text);
  return ok;
}

bool shown_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const bool ok = shown_vprintf(format, args);
  va_end(args);
  return ok;
}
