// The contract test's surroundings on the fake platform: its in-memory files and
// scripted input, and FAKE_RUN for the process exit.
#include <gtest/gtest.h>

#include "contract_world.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"

namespace world {

// Maps each call of the contract test's world onto the fake's controls, running every body in the
// same process. Since no child takes the state away, what a helper sets stays in the fake until
// another call changes it, and set_up and tear_down both reset it. The bool helpers report through
// HasFailure, which covers the whole current test: a check that failed before body also gives
// false.
void set_up() { fake::reset(); }
void tear_down() { fake::reset(); }

std::string path(const std::string& name) { return "scratch/" + name; }

void put_file(const std::string& full_name, const std::string& data) {
  fake::put_file(full_name, data);
}
std::string file_data(const std::string& full_name) { return fake::file_data(full_name); }
void link_file(const std::string& existing, const std::string& alias) {
  fake::link_file(existing, alias);
}
void make_directory(const std::string& full_name) { fake::put_directory(full_name); }
void rename_file(const std::string& from, const std::string& to) { fake::rename_file(from, to); }

std::string null_device() {
  const std::string name = path("null");
  fake::put_file(name, "", fake::Perm::read_write, false);
  return name;
}

std::string full_device() {
  const std::string name = path("full");
  fake::put_file(name, "", fake::Perm::read_write, false);
  // A limit of 0 bytes refuses even the first byte written.
  fake::fail_writes_beyond(name, 0);
  return name;
}

bool with_input(const std::string& bytes, const std::function<void()>& body) {
  fake::set_input(bytes);
  body();
  return !::testing::Test::HasFailure();
}

// fd indexes own, so it must be 0, 1 or 2.
bool with_closed_at_start(int fd,
                          const std::function<void(const std::vector<std::string>&)>& body) {
  const char* const own[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  const std::string number = std::to_string(fd);
  // For 1: /dev/stdout, /dev/fd/1, /proc/self/fd/1, scratch/link and scratch/fds/1. No links are
  // made; the names are only marked, before body can open them.
  const std::vector<std::string> names = {own[fd], "/dev/fd/" + number, "/proc/self/fd/" + number,
                                          path("link"), path("fds") + "/" + number};
  for (const std::string& name : names) fake::mark_closed_at_start(name);
  body(names);
  return !::testing::Test::HasFailure();
}

std::string messages_of(const std::function<void()>& body) {
  // Drops earlier messages, so only those of body are returned.
  fake::clear_output();
  body();
  return fake::seen.message_output;
}

bool with_failing_messages(const std::function<void()>& body) {
  fake::fail_message_stream();
  body();
  return !::testing::Test::HasFailure();
}

bool with_message_terminal(int rows, int columns, const std::function<void()>& body) {
  fake::set_message_terminal(true);
  fake::set_message_terminal_size(rows, columns);
  body();
  // Turned off again here, as the next body would otherwise still find a terminal.
  fake::set_message_terminal(false);
  return !::testing::Test::HasFailure();
}

void resize_message_terminal(int rows, int columns) {
  fake::set_message_terminal_size(rows, columns);
}

// FAKE_RUN gives -1 when body returns without exiting.
int exit_status_of(const std::function<void()>& body) { return FAKE_RUN(body()); }

}  // namespace world
