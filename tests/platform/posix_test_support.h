// What the tests over the POSIX layer share: a forked child to run a piece of a
// test in, and whole files read and written with plain system calls (not with
// the layer under test).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace posix_test {

// Runs body in a child process and returns its exit status (128 + the signal
// when one ended it); the child's gtest failures make the status 1.
inline int run_in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the POSIX layer finds as the process starts (descriptors 0 to 2 closed)
// can only be made in a new process: the test that is running now runs again in a
// fresh process of this test binary, started with descriptor fd closed and with
// QUILLANE_TEST_CLOSED_AT_START=fd in its environment (closed_at_start() there).
// Returns that process's exit status (0 when every check held).
constexpr const char* closed_at_start_variable = "QUILLANE_TEST_CLOSED_AT_START";

inline int closed_at_start() {
  const char* value = std::getenv(closed_at_start_variable);
  return value == nullptr ? -1 : std::atoi(value);
}

inline int rerun_with_closed_at_start(int fd) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(closed_at_start_variable, std::to_string(fd).c_str(), 1);
    ::close(fd);
    ::execl("/proc/self/exe", "rerun", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The whole file, "" when it cannot be opened.
inline std::string read_file(const std::string& name) {
  std::string data;
  const int fd = ::open(name.c_str(), O_RDONLY);
  char chunk[65536];
  ssize_t got;
  while (fd >= 0 && (got = ::read(fd, chunk, sizeof chunk)) > 0) {
    data.append(chunk, static_cast<std::size_t>(got));
  }
  if (fd >= 0) ::close(fd);
  return data;
}

// A regular file (mode 0644, made or emptied) holding exactly data.
inline void write_file(const std::string& name, const std::string& data) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << name;
  ::close(fd);
}

}  // namespace posix_test
