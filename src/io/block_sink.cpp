// see block_sink.h
#include "io/block_sink.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "io/pause.h"
#include "safety/fatal.h"
#include "safety/utf8.h"
#include "safety/wipe.h"

namespace {

struct Pager {
  int page_lines;     // the set-up call's page length
  bool screenful;     // the page is the terminal's height
  bool terminal;      // the screen is a terminal: visible forms, rows counted
  int page_length;    // rows per page now, the prompt's own row included
  int lines_on_page;  // rows ended since the set-up call or the last prompt
  // The terminal's width, for counting the rows a line wraps to; 0: rows are
  // counted in line feeds.
  int columns;
  // Columns of the cursor's row in use. At columns the row is full and the
  // terminal waits to wrap until the next character comes: a line that fills
  // the row exactly and its line feed take one row, not two.
  int column;
  // The beginning of a character whose rest comes in the next piece.
  std::uint8_t held[utf8_longest];
  int held_count;
};

Pager pager;

// The mode of the last set-up call: the output stream, or (null) the screen
// through the pager.
platform::Stream* output_stream = nullptr;

const char pager_prompt[] = "-- More --\r";
// After the key, ten spaces blank the ten characters of the prompt and the
// carriage return puts the next line of text on the prompt's row.
constexpr char pager_blank[] = "          \r";
// A terminal narrower than the prompt would wrap the prompt itself, and one of a
// single row has no room for text above it: their size is not counted on.
constexpr int prompt_columns = sizeof pager_blank - 2;
constexpr int fewest_rows = 2;
constexpr int tab_columns = 8;

constexpr std::uint8_t last_control = 0x1F;
constexpr std::uint8_t delete_char = 0x7F;
constexpr std::uint8_t caret_flip = 0x40;  // ESC (0x1B) ^ 0x40 is '[', DEL ^ 0x40 is '?'
constexpr char hex_digits[] = "0123456789abcdef";

// The page length and the width for the page to come, asked again after each
// prompt so that a resized terminal counts from the next page on.
void measure_page() {
  pager.page_length = pager.page_lines;
  pager.columns = 0;
  if (!pager.terminal || (!pager.screenful && pager.page_lines < fewest_rows)) return;
  const platform::TerminalSize size = platform::msg_terminal_size();
  if (size.rows < fewest_rows || size.columns < prompt_columns) return;
  if (pager.screenful) pager.page_length = size.rows;
  pager.columns = size.columns;
}

void set_up(int page_lines, bool screenful) {
  output_stream = nullptr;
  pager.page_lines = page_lines;
  pager.screenful = screenful;
  pager.terminal = platform::msg_is_terminal();
  pager.lines_on_page = 0;
  pager.column = 0;
  secure_wipe(pager.held, sizeof pager.held);
  pager.held_count = 0;
  // What is held is plaintext: an error exit wipes it too.
  if (pager.terminal) wipe_on_fatal(pager.held, sizeof pager.held);
  measure_page();
}

void prompt() {
  pager.lines_on_page = 0;
  pause_for_key(pager_prompt);
  platform::msg_write(pager_blank, sizeof pager_blank - 1);
  pager.column = 0;
  measure_page();
}

// A row of the page is complete; true when the page is then full. Below 2 the
// count would have to wrap around to meet the test: such page lengths mean no
// paging, and the count is not kept (it could overflow).
bool page_full_after_row() {
  if (pager.page_length < fewest_rows) return false;
  const int noted = pager.lines_on_page++;
  // Prompting after page_length - 1 rows lets the text and the prompt fill
  // exactly page_length rows.
  return noted + 2 == pager.page_length;
}

// The screen needs a carriage return before each line feed; whether it could be
// written shows with the line feed itself.
bool put_line_feed() {
  static_cast<void>(platform::msg_putc('\r'));
  if (!platform::msg_putc('\n')) return false;
  pager.column = 0;
  if (page_full_after_row()) prompt();
  return true;
}

// Before a character of the given width: one that does not fit in the cursor's
// row begins the next row, and when the page is full the prompt comes first.
void make_room(int width) {
  if (pager.columns == 0 || width == 0) return;
  if (pager.column > 0 && pager.column + width > pager.columns) {
    if (page_full_after_row()) {
      // The prompt goes on the next row, where the character would have gone:
      // filled to its end, this row makes the prompt's first character wrap
      // (a wide character that does not fit leaves that column empty anyway).
      for (int i = pager.column; i < pager.columns; ++i) platform::msg_putc(' ');
      prompt();
    }
    pager.column = 0;
  }
  pager.column += width;
}

// Printable ASCII, one column a byte, written in pieces that fit the rows.
bool put_narrow(const void* text, std::size_t n) {
  const auto* at = static_cast<const char*>(text);
  while (n > 0) {
    std::size_t take = n;
    if (pager.columns > 0) {
      make_room(1);
      // What the row has room for, the byte just counted included.
      take = std::min(n, static_cast<std::size_t>(pager.columns - pager.column + 1));
      pager.column += static_cast<int>(take) - 1;
    }
    if (!platform::msg_write(at, take)) return false;
    at += take;
    n -= take;
  }
  return true;
}

bool put_hex(std::uint8_t c) {
  const char form[4] = {'\\', 'x', hex_digits[c >> 4], hex_digits[c & 0x0F]};
  return put_narrow(form, sizeof form);
}

// A C0 control character or DEL.
bool put_control(std::uint8_t c) {
  if (c == '\n') return put_line_feed();
  if (c == '\r') {
    pager.column = 0;
    return platform::msg_putc(c);
  }
  if (c == '\t') {
    // A tab never wraps: it stops at the row's last column.
    if (pager.column < pager.columns - 1) {
      pager.column = std::min((pager.column / tab_columns + 1) * tab_columns, pager.columns - 1);
    }
    return platform::msg_putc(c);
  }
  const char form[2] = {'^', static_cast<char>(c ^ caret_flip)};
  return put_narrow(form, sizeof form);
}

// One well-formed character of two bytes or more.
bool put_character(const std::uint8_t* bytes, int length, char32_t code) {
  if (utf8_is_c1(code)) {
    for (int i = 0; i < length; ++i) {
      if (!put_hex(bytes[i])) return false;
    }
    return true;
  }
  make_room(utf8_columns(code));
  return platform::msg_write(bytes, static_cast<std::size_t>(length));
}

bool put_held_visibly() {
  bool ok = true;
  for (int i = 0; i < pager.held_count && ok; ++i) ok = put_hex(pager.held[i]);
  secure_wipe(pager.held, sizeof pager.held);
  pager.held_count = 0;
  return ok;
}

// The character begun at the end of the last piece, completed by the first bytes
// of this one; the count of those bytes it took.
int complete_held(const std::uint8_t* data, int length, bool* ok) {
  std::uint8_t joined[utf8_longest];
  const int held = pager.held_count;
  const int taken = std::min(length, utf8_longest - held);
  std::memcpy(joined, pager.held, static_cast<std::size_t>(held));
  std::memcpy(joined + held, data, static_cast<std::size_t>(taken));
  char32_t code = 0;
  const int sequence = utf8_sequence(joined, static_cast<std::size_t>(held + taken), &code);
  int used = 0;
  if (sequence < 0) {
    // Still not whole: this piece was too short to finish it.
    std::memcpy(pager.held, joined, static_cast<std::size_t>(held + taken));
    pager.held_count = held + taken;
    used = taken;
  } else if (sequence == 0) {
    // The next byte does not continue it: the bytes held stand alone.
    *ok = put_held_visibly();
  } else {
    *ok = put_character(joined, sequence, code);
    secure_wipe(pager.held, sizeof pager.held);
    pager.held_count = 0;
    used = sequence - held;
  }
  secure_wipe(joined, sizeof joined);
  return used;
}

// On a terminal the plaintext's control characters are shown as less and cat -v
// show them, ^[ for ESC, ^N for SO, ^? for DEL, and C1 controls and bytes that
// are not UTF-8 as \xHH: written raw, a hostile file (or the garbage of a wrong
// key, one byte in 256 of it SO) could set the title, switch the character set,
// hide text, draw over earlier rows or make the terminal answer as if typed.
// Carriage return and tab keep their effect. Bidi and zero-width characters are
// the text's own and go as they are.
int write_terminal(const std::uint8_t* data, int length) {
  int i = 0;
  if (pager.held_count > 0) {
    bool ok = true;
    i = complete_held(data, length, &ok);
    if (!ok) return 0;
  }
  while (i < length) {
    const std::uint8_t c = data[i];
    if (c > last_control && c < delete_char) {
      // A run of printable ASCII goes out in one piece (or one per row).
      int end = i + 1;
      while (end < length && data[end] > last_control && data[end] < delete_char) ++end;
      if (!put_narrow(data + i, static_cast<std::size_t>(end - i))) return 0;
      i = end;
      continue;
    }
    if (c < 0x80) {
      if (!put_control(c)) return 0;
      ++i;
      continue;
    }
    char32_t code = 0;
    const int sequence = utf8_sequence(data + i, static_cast<std::size_t>(length - i), &code);
    if (sequence < 0) {
      // Its rest is in the next piece.
      pager.held_count = length - i;
      std::memcpy(pager.held, data + i, static_cast<std::size_t>(pager.held_count));
      break;
    }
    if (sequence == 0) {
      if (!put_hex(c)) return 0;
      ++i;
      continue;
    }
    if (!put_character(data + i, sequence, code)) return 0;
    i += sequence;
  }
  return length;
}

int write_screen(const std::uint8_t* data, int length) {
  const std::uint8_t* at = data;
  const std::uint8_t* const end = data + length;
  // Runs between line feeds go out in one append each; the platform buffers the
  // message stream, so no byte costs a system call.
  while (at < end) {
    const auto left = static_cast<std::size_t>(end - at);
    const void* found = std::memchr(at, '\n', left);
    const std::size_t run =
        found == nullptr ? left
                         : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - at);
    if (run != 0 && !platform::msg_write(at, run)) return 0;
    at += run;
    if (at == end) break;
    if (!put_line_feed()) return 0;
    ++at;
  }
  return length;
}

}  // namespace

// see block_sink.h
void block_sink_set_up_file(platform::Stream* output) { output_stream = output; }

// see block_sink.h
void pager_set_up(int page_lines) { set_up(page_lines, false); }

// see block_sink.h
void pager_set_up_screenful(int page_lines) { set_up(page_lines, true); }

// see block_sink.h
int write_block(const std::uint8_t* data, int length) {
  if (length <= 0) return 0;
  if (output_stream != nullptr) {
    return static_cast<int>(
        platform::stream_write(output_stream, data, static_cast<std::size_t>(length)));
  }
  return pager.terminal ? write_terminal(data, length) : write_screen(data, length);
}

// see block_sink.h
void pager_finish() {
  if (pager.held_count > 0) static_cast<void>(put_held_visibly());
}
