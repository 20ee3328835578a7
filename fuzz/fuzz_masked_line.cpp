// Arbitrary keystroke sequences, escape sequences included, through
// read_masked_line on the fake console. The outcome is compared with a model of
// the masked read written from its rules: the result (0..limit, or -1), the line
// stored (codes 32..126 only), the console output (one echo per character kept,
// backspace-space-backspace per erasure, one final line feed), the bells on the
// message stream, and which keystroke is read next. An interrupt may be injected
// at any read: then the run ends with error 600, the line wiped, the terminal
// mode closed.
//
// Input: byte 0 picks the limit, byte 1 the echo character, byte 2 an interrupt
// (below 64: after that many reads), the rest are the keystrokes.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "io/console_input.h"
#include "platform/platform.h"

namespace {

constexpr int limits[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 255, 256, 512};
constexpr int echoes[] = {'#', 0, '*'};

char buffer[513 + 8];

struct Model {
  int result = 0;
  std::string line;
  std::string console;
  int bells = 0;
  std::size_t next = 0;  // index of the next keystroke left unread
  bool interrupted = false;
};

// keys: the scripted bytes; interrupt_read: the read (1 = the first) that is
// interrupted, 0 for none. A peek reads nothing; taking a byte is a read.
Model model(const std::string& keys, int limit, int echo, int interrupt_read) {
  Model m;
  int reads = 0;
  std::size_t at = 0;
  auto peek = [&]() -> int { return at < keys.size() ? static_cast<unsigned char>(keys[at]) : -1; };
  // Takes one byte; false when this read is the interrupted one (nothing taken).
  auto take = [&]() -> bool {
    ++reads;
    if (interrupt_read != 0 && reads >= interrupt_read) {
      m.interrupted = true;
      return false;
    }
    ++at;
    return true;
  };
  auto erase = [&]() {
    if (m.line.empty()) {
      ++m.bells;
      return;
    }
    m.line.pop_back();
    if (echo != 0) m.console += "\b \b";
  };
  while (static_cast<int>(m.line.size()) < limit) {
    const int c = peek();
    // An interrupt due at this read comes first, also at the end of the keys.
    if (!take()) break;
    if (c < 0) {
      m.result = -1;
      return m;
    }
    int key = c;
    if (c == 27) {
      const int next = peek();
      if (next == '[') {
        if (!take()) break;
        for (;;) {
          const int d = peek();
          if (d >= 0x40 && d <= 0x7E) {
            if (!take()) break;
            break;
          }
          if (d < 0x20 || d > 0x3F) break;
          if (!take()) break;
        }
        if (m.interrupted) break;
        key = 0;
      } else if (next == 'O') {
        if (!take()) break;
        const int d = peek();
        if (d >= 0x20 && d <= 0x7E && !take()) break;
        key = 0;
      }
    }
    if (key == 13 || key == 10) break;
    if (key >= 32 && key <= 126) {
      m.line.push_back(static_cast<char>(key));
      if (echo != 0) m.console.push_back(key == 32 ? ' ' : static_cast<char>(echo));
    } else if (key == 8 || key == 127) {
      erase();
    } else if (key == 27) {
      while (!m.line.empty()) erase();
    }
  }
  if (m.interrupted) {
    m.result = -1;
    return m;
  }
  m.result = static_cast<int>(m.line.size());
  m.console.push_back('\n');
  m.next = at;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int limit = limits[data[0] % (sizeof limits / sizeof limits[0])];
  const int echo = echoes[data[1] % 3];
  const int interrupt_after = data[2] < 64 ? data[2] : -1;
  const std::string keys(reinterpret_cast<const char*>(data + 3), size - 3);

  fuzz::reset_program_state();
  fake::set_input(keys);
  if (interrupt_after >= 0) fake::interrupt_after_reads(interrupt_after, SIGINT);
  std::memset(buffer, 0x55, sizeof buffer);
  const Model m = model(keys, limit, echo, interrupt_after >= 0 ? interrupt_after + 1 : 0);

  int result = -2;
  const int status = FAKE_RUN(result = read_masked_line(buffer, limit, echo));
  const std::string& console = fake::seen.console_output;
  const std::string& messages = fake::seen.message_output;
  FUZZ_CHECK(fake::seen.keys_sessions_open == 0, "terminal left in keystroke mode");

  std::string bells(static_cast<std::size_t>(m.bells), '\a');
  if (m.interrupted) {
    FUZZ_CHECK(status == 1, "interrupted read returned (%d)", result);
    FUZZ_CHECK(messages == bells + "quillane(600) error: Interrupted, quitting\n", "messages: %s",
               messages.c_str());
  } else {
    FUZZ_CHECK(status == -1, "exit %d without an interrupt", status);
    FUZZ_CHECK(messages == bells, "%zu bells, expected %d", messages.size(), m.bells);
    FUZZ_CHECK(result == m.result, "result %d, expected %d", result, m.result);
  }
  FUZZ_CHECK(console == m.console, "console output differs (%zu bytes, expected %zu)",
             console.size(), m.console.size());

  if (m.result == -1) {
    // What was typed is wiped: nothing of it may stay in the caller's buffer.
    for (std::size_t i = 0; i < m.line.size(); ++i) {
      FUZZ_CHECK(buffer[i] == '\0', "typed character left at %zu after -1", i);
    }
    return 0;
  }
  FUZZ_CHECK(result >= 0 && result <= limit, "count %d outside 0..%d", result, limit);
  FUZZ_CHECK(buffer[result] == '\0', "line not terminated");
  FUZZ_CHECK(std::memcmp(buffer, m.line.data(), m.line.size()) == 0, "line differs");
  for (int i = 0; i < result; ++i) {
    const int c = static_cast<unsigned char>(buffer[i]);
    FUZZ_CHECK(c >= 32 && c <= 126, "code %d stored", c);
  }
  // The echo characters less the erasures is the count.
  std::size_t echoed = 0, erased = 0;
  for (std::size_t i = 0; i + 1 < console.size(); ++i) {
    if (console.compare(i, 3, "\b \b") == 0) {
      ++erased;
      i += 2;
    } else {
      ++echoed;
    }
  }
  if (echo != 0) FUZZ_CHECK(echoed - erased == static_cast<std::size_t>(result), "echo count");
  // The keystroke after the line is still there to be read. (A peek: a read could
  // be the one an interrupt not yet reached is due at.)
  const int next = platform::console_peek_byte(0);
  const int expected_next = m.next < keys.size() ? static_cast<unsigned char>(keys[m.next]) : -1;
  FUZZ_CHECK(next == expected_next, "next key %d, expected %d", next, expected_next);
  return 0;
}
