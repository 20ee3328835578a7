// The descriptors that were not handed to the run, and the names that lead to
// them (see descriptors.h).
#include "platform/posix/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace platform::posix {
namespace {

// A run started with fd 0, 1 or 2 closed would hand that number to the first file
// it opens: messages (and the plaintext of -ds) would then be written into the
// output file, or keystrokes read from the input. Each closed one is pointed at
// /dev/null before anything else can open a file, and remembered as closed: its
// names (/dev/stdout ...) lead nowhere, as they would without the stand-in.
struct StandardDescriptors {
  bool closed[3] = {false, false, false};
  StandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        closed[fd] = true;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
          ::dup2(opened, fd);
          ::close(opened);
        }
      }
    }
  }
};
const StandardDescriptors standard_descriptors;

// The descriptors the platform opened for itself, in the order they were noted.
constexpr int descriptors_not_given_at_most = 6;
int own_descriptors[descriptors_not_given_at_most - 3];
int own_count = 0;

// Fills fds with every descriptor for which descriptor_not_given holds and
// returns their count.
int descriptors_not_given(int (&fds)[descriptors_not_given_at_most]) {
  int count = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (standard_descriptors.closed[fd]) fds[count++] = fd;
  }
  for (int i = 0; i < own_count; ++i) fds[count++] = own_descriptors[i];
  return count;
}

// The descriptor number that digits spell, -1 when they are not digits alone.
int descriptor_number(const char* digits) {
  if (*digits == '\0') return -1;
  long number = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || number > 1000000) return -1;
    number = number * 10 + (*p - '0');
  }
  return static_cast<int>(number);
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel's own bound on the links followed in one name.
constexpr int links_followed_at_most = 40;

// The number of the descriptor of ours that the name reaches: one of its own
// names (descriptor_named), or a name whose symbolic links, followed one at a
// time, end at the entry of a descriptor in our own /proc descriptor directory.
// Such an entry is a link straight to the open file, which would tell nothing
// more; which directory it sits in is asked of the directory (device and inode),
// not of its spelling. -1 for every other name, and for one that cannot be
// followed (too long, a directory that cannot be searched). The names are held
// in static memory, not on the stack, which may be small (ulimit -s); only the
// main thread asks.
int descriptor_reached(const char* name) {
  static char path[PATH_MAX];
  static char target[PATH_MAX];
  if (std::strlen(name) >= sizeof path) return -1;
  std::strcpy(path, name);
  struct stat own[2]{};
  const bool known[2] = {::stat("/proc/self/fd", &own[0]) == 0,
                         ::stat("/proc/thread-self/fd", &own[1]) == 0};
  for (int hop = 0; hop <= links_followed_at_most; ++hop) {
    const int named = descriptor_named(path);
    if (named >= 0) return named;
    // The first component, from the left, that is a symbolic link: path[0, end).
    const std::size_t length = std::strlen(path);
    std::size_t end = 0;
    bool link = false;
    while (!link) {
      while (end < length && path[end] == '/') ++end;
      if (end == length) return -1;  // no link anywhere: the name of no descriptor
      while (end < length && path[end] != '/') ++end;
      const char kept = path[end];
      path[end] = '\0';
      struct stat info {};
      const bool found = ::lstat(path, &info) == 0;
      link = found && S_ISLNK(info.st_mode);
      if (link) {
        const ssize_t got = ::readlink(path, target, sizeof target - 1);
        if (got <= 0) return -1;
        target[got] = '\0';
      }
      path[end] = kept;
      if (!found) return -1;
    }
    std::size_t start = end;  // where the link's own name begins
    while (start > 0 && path[start - 1] != '/') --start;
    const char kept = path[start];
    path[start] = '\0';
    struct stat held {};
    const bool own_entry =
        ::stat(start == 0 ? "." : path, &held) == 0 &&
        ((known[0] && same_inode(held, own[0])) || (known[1] && same_inode(held, own[1])));
    path[start] = kept;
    if (own_entry) {
      path[end] = '\0';
      return descriptor_number(path + start);
    }
    // An absolute target replaces what led to the link, a relative one is read
    // from the link's directory; the rest of the name follows either way.
    const std::size_t kept_head = target[0] == '/' ? 0 : start;
    const std::size_t rest = length - end;
    const std::size_t target_length = std::strlen(target);
    if (kept_head + target_length + rest >= sizeof path) return -1;
    std::memmove(path + kept_head + target_length, path + end, rest + 1);
    std::memcpy(path + kept_head, target, target_length);
  }
  return -1;
}

}  // namespace

int descriptor_named(const char* name) {
  const char* const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (std::strcmp(name, standard[fd]) == 0) return fd;
  }
  char own[48];
  std::snprintf(own, sizeof own, "/proc/%ld/fd/", static_cast<long>(::getpid()));
  const char* digits = nullptr;
  for (const char* prefix :
       {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", static_cast<const char*>(own)}) {
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(name, prefix, length) == 0) {
      digits = name + length;
      break;
    }
  }
  return digits == nullptr ? -1 : descriptor_number(digits);
}

void note_own_descriptor(int fd) {
  if (fd >= 0 && own_count < static_cast<int>(std::size(own_descriptors))) {
    own_descriptors[own_count++] = fd;
  }
}

bool descriptor_not_given(int fd) {
  int fds[descriptors_not_given_at_most];
  const int count = descriptors_not_given(fds);
  return fd >= 0 && std::find(fds, fds + count, fd) != fds + count;
}

bool name_leads_nowhere(const char* name) {
  // Only a name of the very file of such a descriptor can be one of its names:
  // that is asked first, so that any other name costs a stat and a few fstat.
  struct stat named {};
  if (::stat(name, &named) != 0) return false;
  int fds[descriptors_not_given_at_most];
  const int count = descriptors_not_given(fds);
  bool candidate = false;
  for (int i = 0; i < count && !candidate; ++i) {
    struct stat held {};
    candidate = ::fstat(fds[i], &held) == 0 && same_inode(held, named);
  }
  if (!candidate) return false;
  const int reached = descriptor_reached(name);
  return reached >= 0 && descriptor_not_given(reached);
}

}  // namespace platform::posix
