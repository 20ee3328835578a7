// What the tests over the POSIX layer share: a forked child to run a piece of a
// test in, and whole files read and written with plain system calls (not with
// the layer under test).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
