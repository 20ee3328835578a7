// What the platform contract test needs around it, given once per implementation:
// contract_posix.cpp does it with a scratch directory, private device nodes and
// forked children; contract_fake.cpp with the fake's own controls. The contract
// test itself calls only platform/platform.h and these.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace world {

// A fresh, empty place for the files of one test, and gone again after it.
void set_up();
void tear_down();

// The full name of a file in that place.
std::string path(const std::string& name);
// A regular file with these bytes, readable and writable by the test.
void put_file(const std::string& full_name, const std::string& data);
std::string file_data(const std::string& full_name);  // "" when absent
// A second name for an existing file (a hard link).
void link_file(const std::string& existing, const std::string& alias);
// An empty directory.
void make_directory(const std::string& full_name);
// The file takes the new name; whatever had that name loses it (rename).
void rename_file(const std::string& from, const std::string& to);
// A device that takes every write and reads as empty, like /dev/null, and one
// that refuses every write for want of room, like /dev/full. "" when none can be
// made here (the POSIX world needs the right to make device nodes).
std::string null_device();
std::string full_device();

// Runs body with standard input holding exactly these bytes and then its end (not
// a terminal). False when a check in body failed.
bool with_input(const std::string& bytes, const std::function<void()>& body);
// Runs body in a run whose standard descriptor fd (0, 1 or 2) was closed when the
// program started, with the names that lead to it: its own names and names through
// symbolic links in the test's place. False when a check in body failed.
bool with_closed_at_start(int fd, const std::function<void(const std::vector<std::string>&)>& body);
// Runs body and returns all it wrote to the message stream.
std::string messages_of(const std::function<void()>& body);
// Runs body with a message stream whose every write fails. False when a check in
// body failed.
bool with_failing_messages(const std::function<void()>& body);
// Runs body with the message stream on a terminal of rows x columns. False when
// a check in body failed.
bool with_message_terminal(int rows, int columns, const std::function<void()>& body);
// Within with_message_terminal: the terminal takes a new size, as when its window
// is resized.
void resize_message_terminal(int rows, int columns);
// Runs body and returns the status it ended the process with (process_exit), -1
// when it returned instead.
int exit_status_of(const std::function<void()>& body);

}  // namespace world
