// The contract test's surroundings on the POSIX platform: a scratch directory with
// device nodes of its own (never the system's), and a forked child wherever
// standard input, the message stream or the process exit is involved, so that no
// test leaves module state behind for the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contract_world.h"
#include "platform/platform.h"
#include "posix_test_support.h"

namespace world {
namespace {

std::string scratch;

// The status a child gives when body returned instead of exiting.
constexpr int returned_status = 254;

using posix_test::run_in_child;

// A device node of the given kind in the scratch directory (made at the first
// call), "" when this process may not make one or the file system does not honour
// device nodes.
std::string device(const char* name, unsigned minor_number) {
  const std::string node = path(name);
  if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, minor_number)) != 0 && errno != EEXIST) {
    return "";
  }
  const int fd = ::open(node.c_str(), O_WRONLY);
  if (fd < 0) {
    ::unlink(node.c_str());
    return "";
  }
  ::close(fd);
  return node;
}

}  // namespace

void set_up() {
  char tmpl[] = "/tmp/quillane-contract-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  scratch = tmpl;
}

void tear_down() {
  const std::string command = "rm -rf '" + scratch + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

std::string path(const std::string& name) { return scratch + "/" + name; }

void put_file(const std::string& full_name, const std::string& data) {
  posix_test::write_file(full_name, data);
}

std::string file_data(const std::string& full_name) { return posix_test::read_file(full_name); }

void link_file(const std::string& existing, const std::string& alias) {
  ASSERT_EQ(::link(existing.c_str(), alias.c_str()), 0);
}

void make_directory(const std::string& full_name) {
  ASSERT_EQ(::mkdir(full_name.c_str(), 0755), 0);
}

void rename_file(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
}

std::string null_device() { return device("null", 3); }
std::string full_device() { return device("full", 7); }

bool with_input(const std::string& bytes, const std::function<void()>& body) {
  return run_in_child([&] {
           int fds[2];
           ASSERT_EQ(::pipe(fds), 0);
           // Small scripts only: the pipe holds them whole before anyone reads.
           ASSERT_LT(bytes.size(), 4096u);
           ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()),
                     static_cast<ssize_t>(bytes.size()));
           ::close(fds[1]);
           ::dup2(fds[0], 0);
           ::close(fds[0]);
           body();
         }) == 0;
}

bool with_closed_at_start(int fd,
                          const std::function<void(const std::vector<std::string>&)>& body) {
  if (posix_test::closed_at_start() < 0) return posix_test::rerun_with_closed_at_start(fd) == 0;
  // In the run started with a descriptor closed: only that descriptor's round.
  if (posix_test::closed_at_start() != fd) return true;
  const char* const own[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  const std::string number = std::to_string(fd);
  const std::string link = path("link");
  const std::string fds = path("fds");
  EXPECT_EQ(::symlink(own[fd], link.c_str()), 0);
  EXPECT_EQ(::symlink("/dev/fd", fds.c_str()), 0);
  body({own[fd], "/dev/fd/" + number, "/proc/self/fd/" + number, link, fds + "/" + number});
  return !::testing::Test::HasFailure();
}

std::string messages_of(const std::function<void()>& body) {
  const std::string file = path("messages");
  const int status = run_in_child([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    body();
    platform::msg_flush();
  });
  EXPECT_EQ(status, 0) << "a check failed in the child";
  return file_data(file);
}

bool with_failing_messages(const std::function<void()>& body) {
  const std::string full = full_device();
  if (full.empty()) return false;
  return run_in_child([&] {
           const int fd = ::open(full.c_str(), O_WRONLY);
           ASSERT_GE(fd, 0);
           ::dup2(fd, 2);
           ::close(fd);
           body();
         }) == 0;
}

bool with_message_terminal(int rows, int columns, const std::function<void()>& body) {
  return run_in_child([&] {
           // The master side stays open, unread: the body writes little.
           const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
           ASSERT_GE(master, 0);
           ASSERT_EQ(::grantpt(master), 0);
           ASSERT_EQ(::unlockpt(master), 0);
           const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
           ASSERT_GE(slave, 0);
           ::dup2(slave, 2);
           ::close(slave);
           resize_message_terminal(rows, columns);
           body();
         }) == 0;
}

void resize_message_terminal(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ASSERT_EQ(::ioctl(2, TIOCSWINSZ, &size), 0);
}

int exit_status_of(const std::function<void()>& body) {
  const int status = run_in_child([&] {
    body();
    ::_exit(returned_status);
  });
  return status == returned_status ? -1 : status;
}

}  // namespace world
