// The POSIX platform where it goes beyond the contract that both implementations
// keep (platform_contract_test.cpp): its buffers, terminals, signals, FIFOs,
// resource limits, the umask, locks between processes, standard streams by name,
// other users and files beyond 4 GiB. Whatever touches standard
// input, the terminal, signals or process exit runs in a forked child, so that the
// module state of one test never leaks into the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "posix_test_support.h"

namespace {

using platform::Stream;
using platform::StreamMode;

using posix_test::read_file;
using posix_test::run_in_child;
using posix_test::write_file;

void sleep_ms(long ms) {
  const timespec pause{0, ms * 1000000L};
  ::nanosleep(&pause, nullptr);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
};

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillane-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// ---- streams

TEST_F(PosixFiles, WritesWaitInTheBufferAndReadsAreTakenAhead) {
  const std::string name = path("f");
  Stream* out = platform::stream_open(name.c_str(), StreamMode::write);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(platform::stream_write(out, "0123456789", 10), 10u);
  EXPECT_EQ(platform::stream_tell(out), 10);
  EXPECT_EQ(platform::stream_size(out), 0);  // still in the buffer
  EXPECT_TRUE(platform::stream_flush(out));
  EXPECT_EQ(platform::stream_size(out), 10);
  EXPECT_TRUE(platform::stream_close(out));

  Stream* in = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(in, nullptr);
  char got[8] = {};
  EXPECT_EQ(platform::stream_read(in, got, 3), 3u);
  EXPECT_EQ(platform::stream_tell(in), 3);  // the other 7 bytes are read ahead
  write_file(name, "changed!!!");           // too late: they were read already
  EXPECT_EQ(platform::stream_read(in, got, 8), 7u);
  EXPECT_EQ(std::string(got, 7), "3456789");
  EXPECT_TRUE(platform::stream_close(in));
}

TEST_F(PosixFiles, PositionsBeyondFourGiB) {
  const std::string name = path("sparse");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::write);
  ASSERT_NE(s, nullptr);
  const std::int64_t far = (std::int64_t{5} << 30) + 3;
  ASSERT_TRUE(platform::stream_seek(s, far));
  EXPECT_EQ(platform::stream_write(s, "z", 1), 1u);
  EXPECT_EQ(platform::stream_tell(s), far + 1);
  EXPECT_TRUE(platform::stream_flush(s));
  EXPECT_EQ(platform::stream_size(s), far + 1);
  EXPECT_TRUE(platform::stream_close(s));
}

TEST_F(PosixFiles, OverwriteModeRefusesDirectoriesAndFifosWithoutBlocking) {
  EXPECT_EQ(platform::stream_open(dir_.c_str(), StreamMode::overwrite), nullptr);
  // A FIFO without a reader would block a plain open for writing for ever.
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::stream_open(fifo.c_str(), StreamMode::overwrite), nullptr);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(platform::stream_open(fifo.c_str(), StreamMode::overwrite), nullptr);
  ::close(reader);
}

TEST_F(PosixFiles, NewFilesGetTheBitsAskedLessTheUmaskAndOldOnesKeepTheirs) {
  const std::string old_name = path("old");
  write_file(old_name, "older content");
  ::chmod(old_name.c_str(), 0604);
  EXPECT_EQ(run_in_child([&] {
              ::umask(022);
              Stream* old_file = platform::stream_open(old_name.c_str(), StreamMode::create, 0600);
              ASSERT_NE(old_file, nullptr);
              EXPECT_EQ(platform::stream_permissions(old_file), 0604u);
              struct Case {
                const char* name;
                std::uint32_t asked, got;
              };
              for (const Case c : {Case{"new", 0666, 0644}, Case{"own", 0640, 0640},
                                   Case{"typed", 0600, 0600}, Case{"odd", 0777, 0755}}) {
                Stream* fresh =
                    platform::stream_open(path(c.name).c_str(), StreamMode::create, c.asked);
                ASSERT_NE(fresh, nullptr) << c.name;
                EXPECT_EQ(platform::stream_permissions(fresh), c.got) << c.name;
                struct stat info {};
                ASSERT_EQ(::stat(path(c.name).c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, c.got) << c.name;
                EXPECT_TRUE(platform::stream_close(fresh));
              }
              EXPECT_TRUE(platform::stream_close(old_file));
            }),
            0);
}

TEST_F(PosixFiles, TheRubOutDropsWhatTheBufferHoldsAndWritesInPlace) {
  const std::string name = path("out");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::create);
  ASSERT_NE(s, nullptr);
  const std::string plain = pattern(70000);
  EXPECT_EQ(platform::stream_write(s, plain.data(), plain.size()), plain.size());
  EXPECT_EQ(platform::stream_write(s, "tail", 4), 4u);  // still in the buffer
  EXPECT_EQ(platform::stream_written_extent(s), static_cast<std::int64_t>(plain.size()));
  ASSERT_TRUE(platform::stream_overwrite_begin(s));
  const std::string zeros(plain.size(), '\0');
  EXPECT_EQ(platform::stream_write(s, zeros.data(), zeros.size()), zeros.size());
  EXPECT_TRUE(platform::stream_sync(s));
  EXPECT_EQ(read_file(name), zeros);  // the buffered tail never reached it
  EXPECT_TRUE(platform::stream_remove(s, name.c_str()));
  EXPECT_TRUE(platform::stream_close(s));
}

TEST_F(PosixFiles, LocksHoldAgainstOtherProcessesAndGoWithTheRun) {
  const std::string name = path("f");
  write_file(name, "12345678");
  Pipe locked, done;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    Stream* held = platform::stream_open(name.c_str(), StreamMode::update);
    const bool ok = held != nullptr && platform::stream_lock(held, true);
    if (::write(locked.write_end, ok ? "y" : "n", 1) != 1) ::_exit(2);
    char byte;
    if (::read(done.read_end, &byte, 1) != 1) ::_exit(2);
    platform::process_exit(0);  // the lock goes with the process, closed or not
  }
  char answer = 0;
  ASSERT_EQ(::read(locked.read_end, &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  Stream* reader = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(platform::stream_lock(reader, false));
  ASSERT_EQ(::write(done.write_end, "d", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(platform::stream_lock(reader, false));
  EXPECT_TRUE(platform::stream_close(reader));
}

TEST_F(PosixFiles, StandardStreamsByName) {
  const std::string file = path("cap");
  const std::string data = path("data");
  EXPECT_EQ(run_in_child([&] {
              // Standard input: a regular file whose first line the console took,
              // reading ahead; the stream goes on from there, nothing lost.
              std::string text = "first line\n" + pattern(10000);
              write_file(data, text);
              const int in = ::open(data.c_str(), O_RDONLY);
              ASSERT_GE(in, 0);
              ::dup2(in, 0);
              ::close(in);
              char line[64];
              ASSERT_EQ(platform::stdin_read_line(line, sizeof line), 11);
              for (const char* name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
                Stream* s = platform::stream_open(name, StreamMode::read);
                ASSERT_NE(s, nullptr) << name;
                EXPECT_TRUE(platform::stream_is_standard(s));
                std::string got(text.size(), '\0');
                const std::size_t n = platform::stream_read(s, got.data(), got.size());
                EXPECT_EQ(got.substr(0, n),
                          std::string(name) == "/dev/stdin" ? text.substr(11) : "");
                EXPECT_FALSE(platform::stream_seek(s, 0));
                EXPECT_TRUE(platform::stream_close(s));
              }
              // The file by its own name is the file, from its start.
              Stream* by_name = platform::stream_open(data.c_str(), StreamMode::read);
              ASSERT_NE(by_name, nullptr);
              EXPECT_FALSE(platform::stream_is_standard(by_name));
              EXPECT_TRUE(platform::stream_close(by_name));

              // Standard output: appended to where it stands, never cut, and taken
              // back again by stream_remove. (gtest reports on descriptor 1: the
              // answers are looked at once it is back.)
              write_file(file, "before\n");
              const int saved = ::dup(1);
              const int out = ::open(file.c_str(), O_WRONLY | O_APPEND);
              ASSERT_GE(out, 0);
              ::dup2(out, 1);
              ::close(out);
              Stream* o = platform::stream_open("/dev/fd/1", StreamMode::create);
              const bool opened = o != nullptr;
              const bool standard = opened && platform::stream_is_standard(o);
              const bool cut = opened && platform::stream_truncate(o);
              const bool wrote =
                  opened && platform::stream_write(o, "ours", 4) == 4 && platform::stream_flush(o);
              const std::string appended = read_file(file);
              const std::int64_t extent = opened ? platform::stream_written_extent(o) : -1;
              const bool began = opened && platform::stream_overwrite_begin(o);
              // Rounded up past its own bytes: clipped to them.
              const bool overwrote =
                  began && platform::stream_write(o, "ZZZZZZ", 6) == 6 && platform::stream_sync(o);
              const std::string overwritten = read_file(file);
              const bool removed = opened && platform::stream_remove(o, "/dev/fd/1");
              const std::string taken_back = read_file(file);
              const bool closed = opened && platform::stream_close(o);
              const bool after = ::write(1, "after\n", 6) == 6;
              ::dup2(saved, 1);
              ::close(saved);
              ASSERT_TRUE(opened);
              EXPECT_TRUE(standard);
              EXPECT_TRUE(cut);
              EXPECT_TRUE(wrote);
              EXPECT_EQ(appended, "before\nours");
              EXPECT_EQ(extent, 4);
              EXPECT_TRUE(overwrote);
              EXPECT_EQ(overwritten, "before\nZZZZ");
              EXPECT_TRUE(removed);
              EXPECT_EQ(taken_back, "before\n");
              EXPECT_TRUE(closed);
              EXPECT_TRUE(after);
              EXPECT_EQ(read_file(file), "before\nafter\n");
            }),
            0);
}

// Standard output into a regular file that another writer shares (the same open
// file, as a shell's group of commands has): the stream remembers where each of
// its writes landed, and a rub-out pass overwrites those pieces and nothing
// between them; the last piece is cut off when it ends the file. Past the pieces
// it keeps, it says it has lost sight of some bytes, and still overwrites the
// pieces it kept.
TEST_F(PosixFiles, StandardOutputSharedWithAnotherWriter) {
  const std::string file = path("shared");
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? ">>" : ">");
    EXPECT_EQ(
        run_in_child([&] {
          write_file(file, "before\n");
          const int saved = ::dup(1);
          const int out = ::open(file.c_str(), O_WRONLY | (append ? O_APPEND : 0));
          ASSERT_GE(out, 0);
          ::lseek(out, 0, SEEK_END);
          ::dup2(out, 1);
          ::close(out);
          const int other = ::dup(1);  // the other writer: the same open file
          Stream* o = platform::stream_open("/dev/fd/1", StreamMode::create);
          bool wrote = o != nullptr;
          for (int i = 0; i < 3 && wrote; ++i) {
            wrote = platform::stream_write(o, "ours", 4) == 4 && platform::stream_flush(o) &&
                    ::write(other, "X\n", 2) == 2;
          }
          wrote = wrote && platform::stream_write(o, "last", 4) == 4 && platform::stream_flush(o);
          const std::int64_t extent = wrote ? platform::stream_written_extent(o) : -1;
          const bool traced = wrote && platform::stream_written_traced(o);
          const bool began = wrote && platform::stream_overwrite_begin(o);
          // One pass: as many bytes as the pieces hold, never one between them.
          const bool overwrote = began && platform::stream_write(o, "abcdefghijklmnop", 16) == 16 &&
                                 platform::stream_sync(o);
          const std::string overwritten = read_file(file);
          // The last piece ends the file: cut off; the others stay overwritten.
          const bool removed = wrote && platform::stream_remove(o, "/dev/fd/1");
          const std::string taken_back = read_file(file);
          const bool closed = wrote && platform::stream_close(o);
          ::dup2(saved, 1);
          ::close(saved);
          ::close(other);
          ASSERT_TRUE(wrote);
          EXPECT_EQ(extent, 16);
          EXPECT_TRUE(traced);
          EXPECT_TRUE(overwrote);
          EXPECT_EQ(overwritten, "before\nabcdX\nefghX\nijklX\nmnop");
          EXPECT_TRUE(removed);
          EXPECT_EQ(taken_back, "before\nabcdX\nefghX\nijklX\n");
          EXPECT_TRUE(closed);
        }),
        0);
  }
  // More pieces than it keeps: those past the last one kept are out of sight.
  EXPECT_EQ(run_in_child([&] {
              write_file(file, "");
              const int saved = ::dup(1);
              const int out = ::open(file.c_str(), O_WRONLY | O_APPEND);
              ASSERT_GE(out, 0);
              ::dup2(out, 1);
              ::close(out);
              const int other = ::dup(1);
              Stream* o = platform::stream_open("/dev/fd/1", StreamMode::create);
              int pieces = 0;
              bool wrote = o != nullptr;
              for (; pieces < 1000 && wrote && platform::stream_written_traced(o); ++pieces) {
                wrote = platform::stream_write(o, "o", 1) == 1 && platform::stream_flush(o) &&
                        ::write(other, "x", 1) == 1;
              }
              const std::int64_t extent = wrote ? platform::stream_written_extent(o) : -1;
              const bool began = wrote && platform::stream_overwrite_begin(o);
              const std::string fill(static_cast<std::size_t>(pieces), 'O');
              const bool overwrote =
                  began && platform::stream_write(o, fill.data(), fill.size()) == fill.size() &&
                  platform::stream_sync(o);
              const std::string data = read_file(file);
              platform::stream_close(o);
              ::dup2(saved, 1);
              ::close(saved);
              ::close(other);
              ASSERT_TRUE(wrote);
              ASSERT_GT(pieces, 100);
              ASSERT_LT(pieces, 1000);
              EXPECT_EQ(extent, pieces - 1);  // the one that found no room is not counted
              EXPECT_TRUE(overwrote);
              std::string expected;
              for (int i = 0; i < pieces; ++i) expected += i + 1 < pieces ? "Ox" : "ox";
              EXPECT_EQ(data, expected);
            }),
            0);
}

TEST_F(PosixFiles, ReserveKeepsTheSizeAndHonoursTheFileSizeLimit) {
  const std::string name = path("f");
  write_file(name, "12345678");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::update);
  ASSERT_NE(s, nullptr);
  const platform::Reserve r = platform::stream_reserve(s, 1 << 20);
  EXPECT_TRUE(r == platform::Reserve::done || r == platform::Reserve::unsupported);
  EXPECT_EQ(platform::stream_size(s), 8);
  EXPECT_EQ(run_in_child([&] {
              const rlimit low{4096, 4096};
              ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
              EXPECT_EQ(platform::stream_reserve(s, 4097), platform::Reserve::no_room);
            }),
            0);
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_EQ(platform::stream_reserve(s, 16), platform::Reserve::unsupported);
}

TEST_F(PosixFiles, RoomTellsTheBlockTheFreeSpaceAndTheHoles) {
  const std::string name = path("f");
  write_file(name, std::string(65536, 'x'));
  Stream* s = platform::stream_open(name.c_str(), StreamMode::update);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(platform::stream_sync(s));  // allocated now, not only promised
  platform::Room room;
  ASSERT_TRUE(platform::stream_room(s, &room));
  EXPECT_GT(room.block_bytes, 0);
  EXPECT_GT(room.available_bytes, 0);
  EXPECT_GE(room.allocated_bytes, 65536);
  // Growing by truncation adds a hole: the size is no longer all allocated.
  ASSERT_EQ(::truncate(name.c_str(), 1 << 24), 0);
  ASSERT_TRUE(platform::stream_room(s, &room));
  EXPECT_LT(room.allocated_bytes, 1 << 24);
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_FALSE(platform::stream_room(s, &room));
}

constexpr bool portable_build() { return QUILLANE_PORTABLE_BUILD != 0; }

// A local file system that overwrites in place says so; a clone needs one that
// can clone (not ext4 or tmpfs), and leaves no name behind where it is made.
TEST_F(PosixFiles, RoomTellsWhetherOverwritingTakesNewBlocks) {
  for (const std::string& where : {dir_, std::string("/dev/shm")}) {
    SCOPED_TRACE(where);
    const std::string name = where + "/quillane-room-test";
    write_file(name, "some bytes");
    platform::Stream* s = platform::stream_open(name.c_str(), platform::StreamMode::update);
    ASSERT_NE(s, nullptr);
    platform::Room room;
    ASSERT_TRUE(platform::stream_room(s, &room));
    struct statfs kind {};
    ASSERT_EQ(::statfs(where.c_str(), &kind), 0);
    constexpr unsigned long ext = 0xEF53UL, tmpfs = 0x01021994UL;
    const auto magic = static_cast<unsigned long>(kind.f_type) & 0xFFFFFFFFUL;
    if ((magic == ext || magic == tmpfs) && !portable_build()) {
      EXPECT_FALSE(room.copy_on_write);
      EXPECT_FALSE(platform::stream_keep_clone(s, name.c_str()));
    } else if (portable_build()) {
      EXPECT_TRUE(room.copy_on_write);  // cannot be told
      EXPECT_FALSE(platform::stream_keep_clone(s, name.c_str()));
    }
    EXPECT_TRUE(platform::stream_close(s));
    ::unlink(name.c_str());
  }
}

// /proc gives bytes from files of size 0, /sys from files that report a page and
// hold no blocks: neither size tells what reading gives.
TEST_F(PosixFiles, OnlyARealSizeIsSized) {
  const std::string name = path("f");
  write_file(name, "0123456789");
  for (const char* file : {"/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled",
                           "/sys/devices/system/cpu/online"}) {
    platform::Stream* s = platform::stream_open(file, platform::StreamMode::read);
    if (s == nullptr) continue;  // not on this system
    EXPECT_FALSE(platform::stream_sized(s)) << file;
    EXPECT_TRUE(platform::stream_close(s));
  }
  platform::Stream* s = platform::stream_open(name.c_str(), platform::StreamMode::read);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(platform::stream_sized(s));
  EXPECT_TRUE(platform::stream_close(s));
}

// ---- file system

TEST_F(PosixFiles, SameFileFollowsSymbolicLinksAndSpellings) {
  const std::string a = path("a");
  write_file(a, "x");
  ASSERT_EQ(::symlink(a.c_str(), path("soft").c_str()), 0);
  EXPECT_TRUE(platform::file_same(path("soft").c_str(), a.c_str()));
  EXPECT_TRUE(platform::file_same(a.c_str(), (dir_ + "/./a").c_str()));
  EXPECT_TRUE(platform::file_is_regular(path("soft").c_str()));
  EXPECT_FALSE(platform::file_is_regular(dir_.c_str()));
  EXPECT_FALSE(platform::file_is_regular("/dev/null"));
  EXPECT_TRUE(platform::file_remove(path("soft").c_str()));  // the link, not the file
  EXPECT_TRUE(platform::file_access(a.c_str(), platform::Access::exists));
}

// Started with standard output closed: its names lead nowhere (the contract
// test), but /dev/null by its own name, which stands in for it, is still the
// device, and a descriptor the run was given on the same file is still that
// descriptor. The platform's own descriptors (the signal wake pipe) are no file
// of the run's either: naming them leads nowhere.
TEST_F(PosixFiles, OnlyDescriptorsTheRunWasNotGivenLeadNowhere) {
  constexpr const char* given_variable = "QUILLANE_TEST_GIVEN_FD";
  if (posix_test::closed_at_start() < 0) {
    const int given = ::open("/dev/null", O_WRONLY);  // kept across the exec
    ASSERT_GE(given, 0);
    ::setenv(given_variable, std::to_string(given).c_str(), 1);
    EXPECT_EQ(posix_test::rerun_with_closed_at_start(1), 0);
    ::unsetenv(given_variable);
    ::close(given);
    return;
  }
  const char* given = std::getenv(given_variable);
  ASSERT_NE(given, nullptr);
  EXPECT_TRUE(platform::file_access("/dev/null", platform::Access::writable));
  for (const std::string& name : {std::string("/dev/null"), "/dev/fd/" + std::string(given)}) {
    SCOPED_TRACE(name);
    Stream* s = platform::stream_open(name.c_str(), StreamMode::write);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(platform::stream_is_standard(s));
    EXPECT_FALSE(platform::stream_is_regular(s));
    EXPECT_EQ(platform::stream_write(s, "gone", 4), 4u);
    EXPECT_TRUE(platform::stream_close(s));
  }
  bool open_before[64];
  for (int fd = 0; fd < 64; ++fd) open_before[fd] = ::fcntl(fd, F_GETFD) != -1;
  platform::interrupts_install();
  int own = 0;
  for (int fd = 3; fd < 64; ++fd) {
    if (open_before[fd] || ::fcntl(fd, F_GETFD) == -1) continue;
    ++own;
    const std::string name = "/dev/fd/" + std::to_string(fd);
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::file_access(name.c_str(), platform::Access::exists));
    EXPECT_EQ(platform::stream_open(name.c_str(), StreamMode::read), nullptr);
    EXPECT_EQ(platform::stream_open(name.c_str(), StreamMode::write), nullptr);
  }
  EXPECT_EQ(own, 2);  // the two ends of the wake pipe
}

TEST_F(PosixFiles, AccessIsForTheRealUser) {
  const std::string name = path("readonly");
  write_file(name, "x");
  ASSERT_EQ(::chmod(name.c_str(), 0604), 0);
  EXPECT_EQ(run_in_child([&] {
              if (::geteuid() == 0) {
                ASSERT_EQ(::setgid(65534), 0);
                ASSERT_EQ(::setuid(65534), 0);
              }
              EXPECT_TRUE(platform::file_access(name.c_str(), platform::Access::exists));
              EXPECT_TRUE(platform::file_access(name.c_str(), platform::Access::readable));
              EXPECT_FALSE(platform::file_access(name.c_str(), platform::Access::writable));
              EXPECT_FALSE(platform::file_access(name.c_str(), platform::Access::read_write));
            }),
            0);
}

// ---- clocks and the generator

TEST(PosixClock, CountsHundredthsOfTheMonotonicClock) {
  const std::uint32_t before = platform::clock_centis();
  sleep_ms(50);
  const std::uint32_t after = platform::clock_centis();
  EXPECT_GE(after - before, 4u);
  EXPECT_LT(after - before, 100u);
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  EXPECT_LE(platform::calendar_seconds() - now, 1u);
}

TEST(PosixRandom, SystemSourceFillsEveryByteAndNeverRepeats) {
  // 256 is the most one call may ask; two draws of it agreeing, or a byte position
  // that stays zero over eight draws, would mean bytes are not being filled.
  std::uint8_t previous[256] = {};
  std::uint8_t ored[256] = {};
  for (int draw = 0; draw < 8; ++draw) {
    std::uint8_t bytes[256] = {};
    ASSERT_TRUE(platform::system_random(bytes, sizeof bytes));
    EXPECT_NE(std::memcmp(bytes, previous, sizeof bytes), 0);
    std::memcpy(previous, bytes, sizeof bytes);
    for (std::size_t i = 0; i < sizeof bytes; ++i) ored[i] |= bytes[i];
  }
  for (const std::uint8_t b : ored) EXPECT_NE(b, 0);
}

// ---- standard input and the message stream through pipes

TEST(PosixStdin, LinesCrossTheRefillsOfTheInputBuffer) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += std::string(99, static_cast<char>('A' + i % 26)) + "\n";
  EXPECT_EQ(run_in_child([&] {
              Pipe p;
              ASSERT_EQ(::write(p.write_end, many.data(), many.size()),
                        static_cast<ssize_t>(many.size()));
              ASSERT_EQ(::write(p.write_end, "ab\n", 3), 3);
              ::close(p.write_end);
              ::dup2(p.read_end, 0);
              char line[128];
              // 9900 bytes of lines cross several refills of the 4 KiB buffer.
              for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(platform::stdin_read_line(line, sizeof line), 100);
                ASSERT_EQ(line[0], 'A' + i % 26);
                ASSERT_EQ(line[99], '\n');
              }
              EXPECT_EQ(platform::console_read_byte(), 'a');
              EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 2);
              EXPECT_STREQ(line, "b\n");
              EXPECT_EQ(platform::console_read_byte(), -1);
            }),
            0);
}

TEST(PosixStdin, ClosedInputEndsAtOnce) {
  EXPECT_EQ(run_in_child([] {
              ::close(0);
              char line[8] = "junk";
              EXPECT_EQ(platform::console_read_byte(), -1);
              EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 0);
              EXPECT_STREQ(line, "");
            }),
            0);
}

TEST(PosixStdin, SignalWakesABlockedReadOnAPipe) {
  Pipe ready;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    Pipe input;  // the write end stays open: a plain read would block for ever
    ::dup2(input.read_end, 0);
    platform::interrupts_install();
    if (::write(ready.write_end, "r", 1) != 1) ::_exit(2);
    char line[8] = "junk";
    const int got = platform::stdin_read_line(line, sizeof line);
    const bool ok = got == 0 && line[0] == '\0' && platform::interrupt_pending() == SIGTERM &&
                    platform::console_read_byte() == -1;
    ::_exit(ok ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(::read(ready.read_end, &byte, 1), 1);
  sleep_ms(20);
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A wait that begins after the signal was noted (the handler has run, nothing else
// will come) is cut short all the same, whatever was ignored at start: the open of
// a FIFO that nobody opens at the other end fails, and so does a plain read of a
// pipe that sends nothing. The parent gives each child ten seconds before it
// counts the wait as lost.
TEST(PosixSignals, AWaitBegunAfterTheSignalIsCutShortWhateverWasIgnoredAtStart) {
  char dir[] = "/tmp/quillane-kick-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  enum Ignored { none, alarm, all_but_term };
  for (const Ignored ignored : {none, alarm, all_but_term}) {
    SCOPED_TRACE(ignored);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP || s == SIGTERM || s == SIGCHLD) continue;
        if (ignored == all_but_term || (ignored == alarm && s == SIGALRM)) ::signal(s, SIG_IGN);
      }
      platform::interrupts_install();
      Pipe silent;  // its write end stays open: a read waits for ever
      ::raise(SIGTERM);
      const bool noted = platform::interrupt_pending() == SIGTERM;
      const bool open_cut = platform::stream_open(fifo.c_str(), StreamMode::read) == nullptr;
      char byte;
      const bool read_cut = ::read(silent.read_end, &byte, 1) == -1 && errno == EINTR;
      ::_exit(noted && open_cut && read_cut ? 0 : 1);
    }
    int status = 0;
    for (int waited = 0; waited < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
      sleep_ms(10);
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the wait was never cut short";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

bool readable_now(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) == 1;
}

std::string drain(int fd) {
  std::string data;
  char chunk[4096];
  while (readable_now(fd)) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  return data;
}

TEST(PosixMessages, BufferedUntilAFormattedMessageOrAFlush) {
  EXPECT_EQ(run_in_child([] {
              Pipe p;
              ASSERT_EQ(::fcntl(p.write_end, F_SETPIPE_SZ, 1 << 20) > 0, true);
              ::dup2(p.write_end, 2);
              EXPECT_TRUE(platform::msg_write("ab", 2));
              EXPECT_TRUE(platform::msg_putc('c'));
              EXPECT_FALSE(readable_now(p.read_end));
              EXPECT_TRUE(platform::msg_printf("%s(%d) ", "q", 7));
              EXPECT_EQ(drain(p.read_end), "abcq(7) ");
              const std::string block(9000, 'b');
              EXPECT_TRUE(platform::msg_write("x", 1));
              EXPECT_TRUE(platform::msg_write(block.data(), block.size()));
              EXPECT_EQ(drain(p.read_end), "x" + block);  // more than the buffer holds
              EXPECT_TRUE(platform::msg_write("y", 1));
              // No terminal: the echo joins the message stream, in order, and goes
              // out with it (a read that has to wait flushes it).
              platform::console_put('z');
              EXPECT_FALSE(readable_now(p.read_end));
              EXPECT_TRUE(platform::msg_flush());
              EXPECT_EQ(drain(p.read_end), "yz");
            }),
            0);
}

// ---- the terminal, through a pseudo-terminal

// Forks a child whose standard input is the slave side of a new pseudo-terminal
// (its controlling terminal). The parent gets the master side and the pid.
struct PtyChild {
  int master = -1;
  pid_t pid = -1;
};

PtyChild fork_on_pty(const std::function<void()>& child_body) {
  PtyChild result;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::close(slave);
    child_body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(slave);
  result.master = master;
  result.pid = pid;
  return result;
}

int wait_child(const PtyChild& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(PosixTerminal, KeysModeIsRestoredExactly) {
  const PtyChild child = fork_on_pty([] {
    termios before{}, during{}, after{};
    ASSERT_EQ(::tcgetattr(0, &before), 0);
    platform::console_keys_begin();
    platform::console_keys_begin();  // a second begin changes nothing
    ASSERT_EQ(::tcgetattr(0, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(during.c_lflag & ISIG, 0u);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    platform::console_keys_end();
    ASSERT_EQ(::tcgetattr(0, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
    platform::console_keys_end();  // an end without a begin changes nothing
    ASSERT_EQ(::tcgetattr(0, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
  });
  ASSERT_GE(child.master, 0);
  EXPECT_EQ(wait_child(child), 0);
}

TEST(PosixTerminal, EscapeSequenceIsPeekedWithinTheWait) {
  Pipe ready;
  const PtyChild child = fork_on_pty([&] {
    platform::console_keys_begin();
    EXPECT_EQ(platform::console_peek_byte(10), -1);  // nothing typed: the wait ends
    EXPECT_FALSE(platform::console_key_waiting());
    ASSERT_EQ(::write(ready.write_end, "r", 1), 1);
    EXPECT_EQ(platform::console_read_byte(), 27);
    EXPECT_EQ(platform::console_peek_byte(500), '[');
    EXPECT_TRUE(platform::console_key_waiting());
    EXPECT_EQ(platform::console_read_byte(), '[');
    EXPECT_EQ(platform::console_read_byte(), 'A');
    platform::console_put('#');
    platform::console_keys_end();
  });
  ASSERT_GE(child.master, 0);
  char byte;
  ASSERT_EQ(::read(ready.read_end, &byte, 1), 1);
  ASSERT_EQ(::write(child.master, "\x1b", 1), 1);
  sleep_ms(30);
  ASSERT_EQ(::write(child.master, "[A", 2), 2);
  EXPECT_EQ(wait_child(child), 0);
}

TEST(PosixTerminal, KeysTypedAheadReachTheNextLineRead) {
  Pipe ready, keys_done;
  const PtyChild child = fork_on_pty([&] {
    platform::console_keys_begin();
    ASSERT_EQ(::write(ready.write_end, "r", 1), 1);
    EXPECT_EQ(platform::console_read_byte(), 'a');
    platform::console_keys_end();
    ASSERT_EQ(::write(keys_done.write_end, "k", 1), 1);
    char line[16];
    EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 3);
    EXPECT_STREQ(line, "bc\n");
  });
  ASSERT_GE(child.master, 0);
  char byte;
  ASSERT_EQ(::read(ready.read_end, &byte, 1), 1);
  ASSERT_EQ(::write(child.master, "ab", 2), 2);
  ASSERT_EQ(::read(keys_done.read_end, &byte, 1), 1);
  ASSERT_EQ(::write(child.master, "c\n", 2), 2);  // canonical again: a line
  EXPECT_EQ(wait_child(child), 0);
}

TEST(PosixTerminal, EchoGoesToTheTerminal) {
  Pipe ready;
  const PtyChild child = fork_on_pty([&] {
    Pipe err;
    ::dup2(err.write_end, 2);
    platform::console_keys_begin();
    platform::console_put('#');
    platform::console_put('\n');
    platform::console_keys_end();
    EXPECT_FALSE(readable_now(err.read_end));  // nothing on the message stream
    ASSERT_EQ(::write(ready.write_end, "r", 1), 1);
  });
  ASSERT_GE(child.master, 0);
  char byte;
  ASSERT_EQ(::read(ready.read_end, &byte, 1), 1);
  char got[8] = {};
  ASSERT_GE(::read(child.master, got, 1), 1);
  EXPECT_EQ(got[0], '#');
  EXPECT_EQ(wait_child(child), 0);
}

TEST(PosixTerminal, SignalWakesABlockedKeyRead) {
  Pipe ready;
  const PtyChild child = fork_on_pty([&] {
    termios before{}, after{};
    ASSERT_EQ(::tcgetattr(0, &before), 0);
    platform::interrupts_install();
    platform::console_keys_begin();
    ASSERT_EQ(::write(ready.write_end, "r", 1), 1);
    EXPECT_EQ(platform::console_read_byte(), -1);
    EXPECT_EQ(platform::interrupt_pending(), SIGINT);
    ASSERT_EQ(::tcgetattr(0, &after), 0);
    EXPECT_TRUE(same_settings(before, after));  // the interrupted read restored it
    EXPECT_FALSE(platform::console_key_waiting());
  });
  ASSERT_GE(child.master, 0);
  char byte;
  ASSERT_EQ(::read(ready.read_end, &byte, 1), 1);
  sleep_ms(20);
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(wait_child(child), 0);
}

// ---- the status line, on a terminal that is standard input and standard error

// Runs body in a child on a new pseudo-terminal `columns` wide (0: one that does
// not tell its width), standard error on it too, TERM as given (null: unset), and
// returns every byte the child and its children wrote there, output processing
// off; status gets the child's exit status.
std::string status_run(const char* term, unsigned short columns, const std::function<void()>& body,
                       int* status) {
  const PtyChild child = fork_on_pty([&] {
    termios settings{};
    ::tcgetattr(0, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(0, TCSANOW, &settings);
    const winsize size{24, columns, 0, 0};
    ::ioctl(0, TIOCSWINSZ, &size);
    ::dup2(0, 2);
    if (term == nullptr) {
      ::unsetenv("TERM");
    } else {
      ::setenv("TERM", term, 1);
    }
    body();
  });
  std::string shown;
  if (child.master < 0) {
    *status = -1;
    return shown;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(child.master, chunk, sizeof chunk);
    if (got > 0) {
      shown.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once every descriptor of the terminal is closed
    }
  }
  *status = wait_child(child);
  return shown;
}

TEST(PosixStatusLine, DrawnInPlaceAndErasedBeforeAnythingElse) {
  int status = -1;
  const std::string shown = status_run(
      "xterm", 40,
      [] {
        EXPECT_EQ(platform::msg_status_columns(), 39);
        platform::msg_status("abc", 3);
        const std::string fits(39, 'x');
        platform::msg_status(fits.data(), fits.size());
        const std::string too_wide(40, 'y');
        platform::msg_status(too_wide.data(), too_wide.size());  // would wrap: erased instead
        platform::msg_status("def", 3);
        platform::msg_printf("message\n");
        platform::msg_status("ghi", 3);
        platform::console_put('#');
        platform::msg_status("jkl", 3);
        platform::msg_write("a", 1);  // waits in the buffer: the line stays until it goes out
        platform::msg_flush();
        platform::msg_status("mno", 3);
        platform::msg_status_clear();
        platform::msg_status_clear();  // nothing shown: nothing written
        platform::msg_status("end", 3);
        platform::process_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      &status);
  EXPECT_EQ(status, 0);
  const std::string erase = "\r\x1b[K";
  EXPECT_EQ(shown, "\rabc\x1b[K\r" + std::string(39, 'x') + "\x1b[K" + erase + "\rdef\x1b[K" +
                       erase + "message\n\rghi\x1b[K" + erase + "#\rjkl\x1b[K" + erase +
                       "a\rmno\x1b[K" + erase + "\rend\x1b[K" + erase);
}

// A draw that an interrupt cuts short leaves the line before it on the screen:
// the error exit that follows still erases it.
TEST(PosixStatusLine, ADrawCutShortByAnInterruptStillLeavesALineToErase) {
  int status = -1;
  const std::string shown = status_run(
      "xterm", 80,
      [] {
        platform::interrupts_install();
        platform::msg_status("abc", 3);
        ::raise(SIGTERM);
        ASSERT_EQ(platform::interrupt_pending(), SIGTERM);
        platform::msg_status("def", 3);   // gives way to the interrupt: nothing written
        platform::interrupts_hold(true);  // as the error exit does
        platform::msg_printf("m");
        platform::process_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown, "\rabc\x1b[K\r\x1b[Km");
}

TEST(PosixStatusLine, NoneForADumbTerminalOrAStreamThatIsNoTerminal) {
  struct Case {
    const char* term;
    bool pipe;
  };
  for (const Case c :
       {Case{"dumb", false}, Case{"", false}, Case{nullptr, false}, Case{"xterm", true}}) {
    int status = -1;
    const std::string shown = status_run(
        c.term, 80,
        [&] {
          Pipe err;
          if (c.pipe) ::dup2(err.write_end, 2);
          EXPECT_EQ(platform::msg_status_columns(), 0);
          platform::msg_status("abc", 3);
          platform::msg_printf("m");
          if (c.pipe) {
            EXPECT_EQ(drain(err.read_end), "m");
          }
          platform::process_exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        &status);
    EXPECT_EQ(status, 0) << (c.term ? c.term : "unset");
    EXPECT_EQ(shown, c.pipe ? "" : "m") << (c.term ? c.term : "unset");
  }
}

TEST(PosixStatusLine, ATerminalThatDoesNotTellItsWidthIsTakenAsEightyColumns) {
  int status = -1;
  status_run(
      "xterm", 0, [] { EXPECT_EQ(platform::msg_status_columns(), 79); }, &status);
  EXPECT_EQ(status, 0);
}

// Waits for a byte from the job on fd; false when the job stopped or ended first
// (or nothing came within 10 s).
bool byte_from(int fd, pid_t job) {
  for (int waited = 0; waited < 10000; waited += 10) {
    pollfd watch{fd, POLLIN, 0};
    char byte;
    if (::poll(&watch, 1, 10) == 1) return ::read(fd, &byte, 1) == 1;
    int job_status = 0;
    if (::waitpid(job, &job_status, WUNTRACED | WNOHANG) == job) {
      if (WIFSTOPPED(job_status)) ::kill(job, SIGKILL);
      return false;
    }
  }
  return false;
}

// A job in the background draws nothing and is never stopped for it, also under
// tostop; one sent there while its line is shown writes no erase either.
TEST(PosixStatusLine, NothingFromTheBackgroundAndNoStopForIt) {
  int status = -1;
  const std::string shown = status_run(
      "xterm", 80,
      [] {
        termios settings{};
        ::tcgetattr(0, &settings);
        settings.c_lflag |= TOSTOP;
        ::tcsetattr(0, TCSANOW, &settings);
        ::signal(SIGTTOU, SIG_IGN);  // this leader hands the terminal on from the background
        Pipe in_front, drawn, behind;
        std::fflush(stdout);
        const pid_t job = ::fork();
        if (job == 0) {
          ::setpgid(0, 0);
          ::signal(SIGTTOU, SIG_DFL);
          char byte;
          bool ok = platform::msg_status_columns() == 0;
          platform::msg_status("background", 10);
          ok = ok && ::write(in_front.write_end, "g", 1) == 1 &&
               ::read(drawn.read_end, &byte, 1) == 1;
          ok = ok && platform::msg_status_columns() == 79;
          platform::msg_status("front", 5);
          ok = ok && ::write(in_front.write_end, "d", 1) == 1 &&
               ::read(behind.read_end, &byte, 1) == 1;
          ok = ok && platform::msg_status_columns() == 0;
          platform::msg_status("background", 10);
          platform::msg_status_clear();
          ::_exit(ok ? 0 : 1);
        }
        ::setpgid(job, job);
        ASSERT_TRUE(byte_from(in_front.read_end, job)) << "stopped in the background";
        ASSERT_EQ(::tcsetpgrp(0, job), 0);
        ASSERT_EQ(::write(drawn.write_end, "f", 1), 1);
        ASSERT_TRUE(byte_from(in_front.read_end, job));
        ASSERT_EQ(::tcsetpgrp(0, ::getpgrp()), 0);
        ASSERT_EQ(::write(behind.write_end, "b", 1), 1);
        int job_status = 0;
        ASSERT_EQ(::waitpid(job, &job_status, WUNTRACED), job);
        EXPECT_TRUE(WIFEXITED(job_status)) << "stopped or killed: " << job_status;
        if (WIFSTOPPED(job_status)) ::kill(job, SIGKILL);
        EXPECT_EQ(WIFEXITED(job_status) ? WEXITSTATUS(job_status) : -1, 0);
      },
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown, "\rfront\x1b[K");
}

TEST_F(PosixFiles, ProcessExitRestoresTheTerminalAndFlushes) {
  const std::string name = path("out");
  const PtyChild child = fork_on_pty([&] {
    platform::console_keys_begin();
    Stream* s = platform::stream_open(name.c_str(), StreamMode::write);
    ASSERT_NE(s, nullptr);
    platform::stream_write(s, "pending", 7);
    platform::process_exit(3);
  });
  ASSERT_GE(child.master, 0);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  termios after{};
  ASSERT_EQ(::tcgetattr(child.master, &after), 0);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  ::close(child.master);
  EXPECT_EQ(read_file(name), "pending");
}

}  // namespace
