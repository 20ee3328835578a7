// see shown_text.h
#include "safety/shown_text.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

constexpr unsigned char last_control = 0x1F;
constexpr unsigned char delete_char = 0x7F;
constexpr char hex_digits[] = "0123456789abcdef";

bool is_control(unsigned char c) { return c <= last_control || c == delete_char; }

// The visible form of control character c into out (at most 4 bytes); its length.
std::size_t show_control(unsigned char c, char* out) {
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

// Writes n bytes of text, the control characters in visible form.
bool write_shown(const char* text, std::size_t n) {
  bool ok = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_control(c)) continue;
    if (i > start) ok = platform::msg_write(text + start, i - start) && ok;
    char form[4];
    ok = platform::msg_write(form, show_control(c, form)) && ok;
    start = i + 1;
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
  bool ok = write_shown(text, line_end ? n - 1 : n);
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
