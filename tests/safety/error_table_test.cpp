// The table of errors against the manual's DIAGNOSTICS, both ways: every error in
// the table is listed there under its number with its message, and every number
// listed there is an error of the table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "safety/errors.h"

namespace {

constexpr char placeholder[] = "<arg>";

// The manual's text of a message as plain text: "\-" is '-', and each word set in
// italics (\fIname\fP) is a value the message is filled with, a placeholder.
std::string plain_text(const std::string& roff) {
  std::string text;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff.compare(i, 2, "\\-") == 0) {
      text += '-';
      ++i;
    } else if (roff.compare(i, 3, "\\fI") == 0) {
      const std::size_t end = roff.find("\\fP", i);
      std::istringstream words(roff.substr(i + 3, end - i - 3));
      std::string word;
      for (bool first = true; words >> word; first = false) text += first ? placeholder : " <arg>";
      i = end == std::string::npos ? roff.size() : end + 2;
    } else {
      text += roff[i];
    }
  }
  return text;
}

// Whether the manual's text is the message: its text as it stands, each %s a
// placeholder, each %d a placeholder or a number, and no line feed at the end.
bool is_message(const char* format, const std::string& shown) {
  std::string wanted = format;
  if (!wanted.empty() && wanted.back() == '\n') wanted.pop_back();
  std::size_t at = 0;
  for (std::size_t f = 0; f < wanted.size(); ++f) {
    if (wanted[f] == '%' && f + 1 < wanted.size() && wanted[f + 1] != '%') {
      const char conversion = wanted[++f];
      if (shown.compare(at, sizeof placeholder - 1, placeholder) == 0) {
        at += sizeof placeholder - 1;
      } else if (conversion == 'd' && at < shown.size() && std::isdigit(shown[at]) != 0) {
        while (at < shown.size() && std::isdigit(shown[at]) != 0) ++at;
      } else {
        return false;
      }
      continue;
    }
    if (wanted[f] == '%') ++f;  // %% stands for one %
    if (at >= shown.size() || shown[at] != wanted[f]) return false;
    ++at;
  }
  return at == shown.size();
}

struct Documented {
  std::map<int, std::string> messages;  // number -> the message as the manual shows it
  std::vector<int> listed_twice;
};

// The DIAGNOSTICS section: an entry is ".TP", then ".B" with its numbers ("280,
// 288"), then the message on a line of its own.
Documented read_diagnostics() {
  Documented documented;
  const char* path = std::getenv("QUILLANE_MANUAL");
  EXPECT_NE(path, nullptr) << "QUILLANE_MANUAL names the manual";
  if (path == nullptr) return documented;
  std::ifstream manual(path);
  EXPECT_TRUE(manual.good()) << path;
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(manual, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inside = line == ".SH DIAGNOSTICS";
      continue;
    }
    if (inside) lines.push_back(line);
  }
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i] != ".TP" || lines[i + 1].rfind(".B ", 0) != 0) continue;
    const std::string message = plain_text(lines[i + 2]);
    std::istringstream numbers(lines[i + 1].substr(3));
    for (std::string number; std::getline(numbers, number, ',');) {
      const int line = std::atoi(number.c_str());
      if (!documented.messages.emplace(line, message).second) {
        documented.listed_twice.push_back(line);
      }
    }
  }
  return documented;
}

TEST(ErrorTable, EveryErrorIsDocumentedUnderItsNumberWithItsMessage) {
  const Documented documented = read_diagnostics();
  for (const ErrorRow& row : error_table) {
    const auto found = documented.messages.find(row.line);
    if (found == documented.messages.end()) {
      ADD_FAILURE() << row.name << " (" << row.line << ") is not in the manual";
      continue;
    }
    EXPECT_TRUE(is_message(row.message, found->second))
        << row.name << " (" << row.line << "): the manual says \"" << found->second
        << "\", the table \"" << row.message << "\"";
  }
}

TEST(ErrorTable, EveryNumberTheManualListsIsAnErrorOfTheTable) {
  const Documented documented = read_diagnostics();
  EXPECT_TRUE(documented.listed_twice.empty()) << documented.listed_twice.front();
  for (const auto& [line, message] : documented.messages) {
    bool known = false;
    for (const ErrorRow& row : error_table) known = known || row.line == line;
    EXPECT_TRUE(known) << line << " \"" << message << "\" is in the manual, not in the table";
  }
}

// The comparison itself, on the forms the manual uses.
TEST(ErrorTable, TheManualsFormsOfAMessage) {
  struct Case {
    const char* format;
    const char* roff;
    bool same;
  };
  const Case cases[] = {
      {"Both -e and -d flags given.\n", "Both \\-e and \\-d flags given.", true},
      {"No write access, %s\n", "No write access, \\fIoutput\\fP", true},
      {"File names equal, %s %s\n", "File names equal, \\fIinput output\\fP", true},
      {"Key must be at least %d characters long\n", "Key must be at least 8 characters long", true},
      {"Unexpected key length error %d\n", "Unexpected key length error \\fIlength\\fP", true},
      {"%s changed\n", "\\fIinput\\fP changed", true},
      {"File names equal, %s %s\n", "File names equal, \\fIinput\\fP", false},
      {"No write access, %s\n", "No write access, output", false},
      {"Error writing to %s\n", "Error writing to \\fIoutput\\fP!", false},
      {"Key must be at least %s characters long\n", "Key must be at least 8 characters long",
       false},
      {"100%% done\n", "100% done", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_message(c.format, plain_text(c.roff)), c.same) << c.format << " ~ " << c.roff;
  }
}

}  // namespace
