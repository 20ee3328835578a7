// Arbitrary argument vectors (the input split at NUL bytes; argv[0] is fixed)
// through read_command_line: the scanners, the dispatch, the checks and the access
// tests against a few in-memory files. Each outcome is compared with a model of
// the command line written from its rules: the usage text, or the fatal line and
// message, or the parsed options; and on every path no file was touched, no
// terminal session left open, a -k/-p text that was taken is wiped in place, and
// a fatal exit leaves none in the options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr std::size_t max_words = 40;

const char* const usage_lines =
    "Usage summary: quillane [options] file1.abc [file2.xyz] [options]\n"
    " file1.abc: name of first (usually input) file.\n"
    " file2.xyz: optional, name of second (usually output) file.\n"
    "Options:\n"
    " -c  clear echo.\n"
    " -d  to decrypt and write to a new file.\n"
    " -ds to decrypt and write to the screen.\n"
    " -e  to encrypt and write to a new file.\n"
    " -eo to encrypt and overlay same file.\n"
    " -ek to encrypt keyboard input.\n"
    " -f  to pause for data floppy disk.\n"
    " -h  to print this usage help and exit.\n"
    " -l=nn to change screen output line count.\n";
const char* const disk_prompt = "Insert data disk and press any key to continue...\n";

// The in-memory files the access tests meet. "link" is a second name of "in".
void put_files() {
  fake::put_file("in", "data");
  fake::put_file("out", "old");
  fake::put_file("ro", "r", fake::Perm::read);
  fake::put_file("wo", "w", fake::Perm::write);
  fake::put_file("np", "n", fake::Perm::none);
  fake::put_file("dev", "", fake::Perm::read_write, false);
  fake::link_file("in", "link");
}

bool exists(const std::string& n) { return fake::file_exists(n); }
fake::Perm perm_of(const std::string& n) {
  if (n == "ro") return fake::Perm::read;
  if (n == "wo") return fake::Perm::write;
  if (n == "np") return fake::Perm::none;
  return fake::Perm::read_write;
}
bool readable(const std::string& n) {
  return exists(n) && (perm_of(n) == fake::Perm::read || perm_of(n) == fake::Perm::read_write);
}
bool writable(const std::string& n) {
  return exists(n) && (perm_of(n) == fake::Perm::write || perm_of(n) == fake::Perm::read_write);
}
std::string identity(const std::string& n) { return n == "link" ? std::string("in") : n; }

bool equal_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The length of the well-formed UTF-8 character at name[i], 0 when none starts
// there: decoded whole from the lead byte's length, then held to the shortest
// form, no surrogate and U+10FFFF at most.
std::size_t utf8_at(const std::string& name, std::size_t i, std::uint32_t* code) {
  const auto lead = static_cast<unsigned char>(name[i]);
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t least = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (i + length > name.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(name[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = value << 6 | (next & 0x3Fu);
  }
  if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  *code = value;
  return length;
}

// A name as messages show it into a pipe: C0, DEL and C1 controls and bytes
// that are not UTF-8 in visible form, byte by byte.
std::string shown(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::uint32_t code = 0;
    const std::size_t length = c < 0x80 ? 1 : utf8_at(name, i, &code);
    if (c >= 0x20 && c < 0x7F) {
      out += name[i++];
      continue;
    }
    if (length > 1 && !(code >= 0x80 && code <= 0x9F)) {
      out += name.substr(i, length);
      i += length;
      continue;
    }
    for (std::size_t k = 0; k < (length > 1 ? length : 1); ++k, ++i) {
      const auto b = static_cast<unsigned char>(name[i]);
      if (b == 0x1B) {
        out += "\\e";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0x0F];
      }
    }
  }
  return out;
}

struct Expected {
  int status = -1;     // -1: returned; 1: exited
  std::string output;  // everything on the message stream
  RunMode mode = RunMode::none;
  bool keyboard = false, screen = false, overlay = false, pause = false;
  int page_lines = 0;
  int echo = '#';
  std::string key;
  bool pass_phrase = true;
  int source = -1, dest = -1;  // word indexes of the names
  int samples = 0;             // entropy samples taken (see model)
};

// An error's message with each %s filled with the next of the names.
std::string filled(const char* message, std::initializer_list<std::string> names) {
  std::string text;
  auto name = names.begin();
  for (const char* c = message; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 's' && name != names.end()) {
      text += *name++;
      ++c;
    } else {
      text += *c;
    }
  }
  return text;
}

// The command line's rules, from the words as given (before any wipe), in the
// order src/driver/options.cpp applies them; each part names the function there
// that it mirrors, and each error is named as there (safety/errors.h holds its
// number and message). A rule added or changed there is added or changed here.
//
// The model also counts the entropy samples: read_command_line takes one
// (sample_while_encrypting) after each option once the mode is -e, and one after
// each later part while encrypting. They land in the pool, whose fill the target
// checks after the run, so a sample dropped or added between two checks shows.
Expected model(const std::vector<std::string>& words) {
  Expected e;
  auto fail = [&](auto error, std::initializer_list<std::string> names = {}) {
    e.status = 1;
    e.output += "quillane(" + std::to_string(error.line) + ") error: ";
    e.output += filled(error.message, names);
    return e;
  };
  auto usage = [&](const char* error) {  // print_usage
    e.status = 1;
    if (error != nullptr) e.output += std::string("Error: ") + error + "\n";
    e.output += usage_lines;
    return e;
  };
  // The option loop of read_command_line: next_option's letter and text, then
  // dispatch.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || w[0] != '-') continue;
    const int letter = w.size() > 1 ? static_cast<unsigned char>(w[1]) : 0;
    std::string text;
    if (letter != 0 && w.size() > 2) text = w[2] == '=' ? w.substr(3) : w.substr(2);
    switch (letter) {
      case 'c': e.echo = -1; break;
      case 'd':
        if (e.mode != RunMode::none) return fail(error_decrypt_after_a_mode);
        e.mode = RunMode::decrypt;
        if (!text.empty() && text[0] == 's')
          e.screen = true;
        else if (!text.empty() && text[0] == 'o')
          return fail(error_decrypt_in_place);
        break;
      case 'e':
        if (e.mode != RunMode::none) return fail(error_encrypt_after_a_mode);
        e.mode = RunMode::encrypt;
        if (!text.empty() && text[0] == 'k')
          e.keyboard = true;
        else if (!text.empty() && text[0] == 'o')
          e.overlay = true;
        break;
      case 'f': e.pause = true; break;
      case 'h':
      case '?': return usage(nullptr);
      case 'k':
        e.pass_phrase = false;
        e.key = text.substr(0, key_text_limit);
        break;
      case 'p': e.key = text.substr(0, key_text_limit); break;
      case 'l':
        e.page_lines = static_cast<std::int16_t>(std::strtol(text.c_str(), nullptr, 10));
        break;
      default: return usage("unexpected option");
    }
    if (e.mode == RunMode::encrypt) ++e.samples;
  }
  // The checks after the loop, in read_command_line.
  if (words.size() < 2) return usage(nullptr);
  if (e.mode == RunMode::none) return fail(error_no_mode);
  if (e.page_lines == 0) e.page_lines = default_page_lines;
  // check_names.
  std::vector<int> operands;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].empty() || words[i][0] != '-') operands.push_back(static_cast<int>(i));
  }
  if (operands.empty()) return fail(error_no_file_name);
  e.source = operands[0];
  const bool one_name = e.keyboard || e.screen || e.overlay;
  if (one_name && operands.size() > 1) {
    if (e.keyboard) return fail(error_keyboard_two_names);
    if (e.screen) return fail(error_screen_two_names);
    return fail(error_in_place_two_names);
  }
  if (!one_name) {
    if (operands.size() < 2) return fail(error_second_name_missing);
    e.dest = operands[1];
  }
  const bool encrypting = e.mode == RunMode::encrypt;
  if (encrypting) ++e.samples;
  // The data-disk pause (-f).
  if (e.pause) {
    e.output += disk_prompt;
    if (encrypting) ++e.samples;
  }
  // test_access.
  const std::string& s = words[static_cast<std::size_t>(e.source)];
  if (e.keyboard) {
    if (exists(s) && !writable(s)) return fail(error_typed_output_unwritable, {shown(s)});
  } else if (e.screen) {
    if (!readable(s)) return fail(error_screen_input_unreadable, {shown(s)});
  } else if (e.overlay) {
    if (!(readable(s) && writable(s))) return fail(error_in_place_file_unusable, {shown(s)});
  } else {
    const std::string& d = words[static_cast<std::size_t>(e.dest)];
    if (!readable(s)) return fail(error_input_unreadable, {shown(s)});
    if (exists(d) && !writable(d)) return fail(error_output_unwritable, {shown(d)});
    if (equal_nocase(s, d) || (exists(s) && exists(d) && identity(s) == identity(d))) {
      return fail(error_names_equal, {shown(s), shown(d)});
    }
  }
  if (encrypting) ++e.samples;
  return e;
}

// Where an option's text starts in its word, or the word's end when it has none.
std::size_t text_start(const std::string& w) {
  if (w.size() > 2) return w[2] == '=' ? 3 : 2;
  return w.size();
}

std::vector<std::string> words;
std::vector<std::vector<char>> storage;
std::vector<char*> pointers;
RunOptions options;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  words.assign(1, "quillane");
  if (size > 0) {
    std::string current;
    for (std::size_t i = 0; i < size && words.size() <= max_words; ++i) {
      if (data[i] == 0) {
        words.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(data[i]));
      }
    }
    if (words.size() <= max_words) words.push_back(current);
  }
  storage.clear();
  for (const std::string& w : words) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
  pointers.clear();
  for (auto& w : storage) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  fuzz::reset_program_state();
  put_files();
  set_defaults(options);
  // As start-up does: every fatal exit wipes the key text.
  wipe_on_fatal(options.key_text, sizeof options.key_text);
  const Expected e = model(words);

  const int status = FAKE_RUN(read_command_line(argc, pointers.data(), options));
  const std::string& out = fake::seen.message_output;
  FUZZ_CHECK(status == e.status, "status %d, expected %d; output:\n%s", status, e.status,
             out.c_str());
  FUZZ_CHECK(out == e.output, "output:\n%s\nexpected:\n%s", out.c_str(), e.output.c_str());
  FUZZ_CHECK(fake::seen.file_log.empty(), "a file was opened or removed");
  FUZZ_CHECK(fake::seen.keys_sessions_open == 0, "terminal left in keystroke mode");
  FUZZ_CHECK(fake::seen.console_output.empty(), "console output during the command line");
  if (status != -1) {
    // A fatal exit leaves no -k/-p text behind. (The usage text does not go
    // through the fatal exit and is not held to this yet.)
    if (out.find(") error: ") != std::string::npos) {
      for (char c : options.key_text) FUZZ_CHECK(c == '\0', "key text left after a fatal error");
    }
    return 0;
  }

  FUZZ_CHECK(options.mode == e.mode, "mode");
  FUZZ_CHECK(options.from_keyboard == e.keyboard && options.to_screen == e.screen &&
                 options.overlay == e.overlay && options.pause_for_disk == e.pause,
             "flags");
  FUZZ_CHECK(options.page_lines == e.page_lines, "page_lines %d, expected %d", options.page_lines,
             e.page_lines);
  FUZZ_CHECK(options.echo_char == e.echo, "echo_char");
  FUZZ_CHECK(options.is_pass_phrase == e.pass_phrase, "is_pass_phrase");
  FUZZ_CHECK(std::strlen(options.key_text) == e.key.size() &&
                 std::memcmp(options.key_text, e.key.data(), e.key.size()) == 0,
             "key_text");
  FUZZ_CHECK(options.source_name == pointers[static_cast<std::size_t>(e.source)], "source_name");
  if (e.dest >= 0) {
    FUZZ_CHECK(options.dest_name == pointers[static_cast<std::size_t>(e.dest)], "dest_name");
  }
  const int fill = 6 + e.samples < entropy_pool_bytes ? 6 + e.samples : entropy_pool_bytes;
  FUZZ_CHECK(entropy_pool.fill == fill, "pool fill %d, expected %d", entropy_pool.fill, fill);

  // Every -k/-p text was taken, so every one must be gone from the argument vector;
  // every other word is as it was.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const char* now = pointers[i];
    const bool key_word = w.size() > 1 && w[0] == '-' && (w[1] == 'k' || w[1] == 'p');
    if (key_word) {
      const std::size_t from = text_start(w);
      FUZZ_CHECK(std::memcmp(now, w.data(), from) == 0, "option letters changed");
      for (std::size_t j = from; j < w.size(); ++j) {
        FUZZ_CHECK(now[j] == '\0', "key text left in argv word %zu", i);
      }
    } else {
      FUZZ_CHECK(std::memcmp(now, w.c_str(), w.size() + 1) == 0, "word %zu changed", i);
    }
  }
  return 0;
}
