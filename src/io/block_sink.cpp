// see block_sink.h
#include "io/block_sink.h"

#include <cstddef>
#include <cstring>

#include "driver/pause.h"

namespace {

struct Pager {
  int page_length;
  int lines_on_page;  // line feeds since the set-up call or the last prompt
  bool caret;         // the screen is a terminal: control characters in caret form
};

Pager pager;

// After the key, ten spaces blank the ten characters of the prompt and the
// carriage return puts the next line of text on the prompt's row.
constexpr char pager_blank[] = "          \r";

void pager_line_fed() {
  // Below 2 the count would have to wrap around to meet the test: such page
  // lengths mean no paging, and the count is not kept (it could overflow).
  if (pager.page_length < 2) return;
  const int noted = pager.lines_on_page++;
  // Prompting after page_length - 1 lines lets the text and the prompt fill
  // exactly page_length rows.
  if (noted + 2 == pager.page_length) {
    pager.lines_on_page = 0;
    pause_for_key("-- More --\r");
    platform::msg_write(pager_blank, sizeof pager_blank - 1);
  }
}

constexpr std::uint8_t last_control = 0x1F;
constexpr std::uint8_t delete_char = 0x7F;
constexpr std::uint8_t caret_flip = 0x40;  // ESC (0x1B) ^ 0x40 is '[', DEL ^ 0x40 is '?'

// On a terminal the plaintext's control characters are shown as less and cat -v
// show them, ^[ for ESC, ^N for SO, ^? for DEL: written raw, a hostile file (or
// the garbage of a wrong key, one byte in 256 of it SO) could set the title,
// switch the character set, hide text or make the terminal answer as if typed.
// Carriage return and tab keep their effect; line feeds never come here.
bool write_run(const std::uint8_t* data, std::size_t n) {
  if (!pager.caret) return platform::msg_write(data, n);
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = data[i];
    if ((c > last_control && c != delete_char) || c == '\r' || c == '\t') continue;
    const char form[2] = {'^', static_cast<char>(c ^ caret_flip)};
    if ((i > start && !platform::msg_write(data + start, i - start)) ||
        !platform::msg_write(form, sizeof form)) {
      return false;
    }
    start = i + 1;
  }
  return n == start || platform::msg_write(data + start, n - start);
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
    if (run != 0 && !write_run(at, run)) return 0;
    at += run;
    if (at == end) break;
    // The screen needs a carriage return before each line feed; whether it could
    // be written shows with the line feed itself.
    static_cast<void>(platform::msg_putc('\r'));
    if (!platform::msg_putc('\n')) return 0;
    ++at;
    pager_line_fed();
  }
  return length;
}

}  // namespace

int write_block(bool screen, platform::Stream* output, const std::uint8_t* data, int length) {
  if (data == nullptr) {
    pager.page_length = length;
    pager.lines_on_page = 0;
    pager.caret = platform::msg_is_terminal();
    return 0;
  }
  if (length <= 0) return 0;
  if (screen) return write_screen(data, length);
  return static_cast<int>(platform::stream_write(output, data, static_cast<std::size_t>(length)));
}
