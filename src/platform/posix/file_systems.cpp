// What the file system behind a descriptor does when a file is overwritten, and
// the clone that keeps a file's bytes while it is encrypted in place.
//
// An overlay reports its own kind, not that of the layer its writes go to: the
// upper directory is found in /proc/self/mountinfo (through the mount id that
// /proc/self/fdinfo gives for the descriptor) and asked instead. Everything is
// asked of the descriptor held, except the upper directory, which only the mount
// table names; what it says only decides how much room the pass asks for.
#include "platform/posix/file_systems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/platform_config.h"

#if QUILLANE_HAVE_FSTATFS
#include <sys/vfs.h>
#endif
#if QUILLANE_HAVE_FICLONE || QUILLANE_HAVE_FIEMAP
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if QUILLANE_HAVE_FIEMAP
#include <linux/fiemap.h>
#endif

namespace platform::posix {
namespace {

#if QUILLANE_HAVE_FSTATFS
constexpr unsigned long ext_magic = 0xEF53UL;  // ext2, ext3, ext4
constexpr unsigned long xfs_magic = 0x58465342UL;
constexpr unsigned long tmpfs_magic = 0x01021994UL;
constexpr unsigned long msdos_magic = 0x4D44UL;  // FAT12/16/32, vfat
constexpr unsigned long exfat_magic = 0x2011BAB0UL;
constexpr unsigned long overlay_magic = 0x794C7630UL;

unsigned long magic_of(const struct statfs& info) {
  return static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
}

// Reads a whole small file of /proc into buffer (NUL-terminated); false when it
// cannot be read or does not fit.
bool read_proc(const char* name, char* buffer, std::size_t capacity) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  for (;;) {
    if (filled + 1 >= capacity) {
      ::close(fd);
      return false;
    }
    const ssize_t r = ::read(fd, buffer + filled, capacity - 1 - filled);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    filled += static_cast<std::size_t>(r);
  }
  ::close(fd);
  buffer[filled] = '\0';
  return true;
}

// The mount table can be long (a container's overlay lists many layers), and it
// is read once per run in place: a static buffer, not the stack.
constexpr std::size_t mount_table_bytes = 1 << 20;
char mount_table[mount_table_bytes];

// The value of option key= in a comma-separated mount option list, with the
// table's octal escapes (\054 for a comma in a path, \040 for a space) undone,
// into out. False when absent or too long.
bool option_value(const char* options, const char* key, char* out, std::size_t capacity) {
  const std::size_t key_length = std::strlen(key);
  const char* p = options;
  while (*p != '\0' && *p != '\n') {
    const char* end = p;
    while (*end != ',' && *end != '\0' && *end != '\n' && *end != ' ') ++end;
    if (static_cast<std::size_t>(end - p) > key_length && std::strncmp(p, key, key_length) == 0 &&
        p[key_length] == '=') {
      std::size_t n = 0;
      for (const char* q = p + key_length + 1; q < end; ++q) {
        char c = *q;
        if (c == '\\' && end - q >= 4 && q[1] >= '0' && q[1] <= '3' && q[2] >= '0' && q[2] <= '7' &&
            q[3] >= '0' && q[3] <= '7') {
          c = static_cast<char>((q[1] - '0') * 64 + (q[2] - '0') * 8 + (q[3] - '0'));
          q += 3;
        }
        if (n + 1 >= capacity) return false;
        out[n++] = c;
      }
      out[n] = '\0';
      return n > 0;
    }
    if (*end != ',') break;
    p = end + 1;
  }
  return false;
}

// The kind of file system of an overlay's upper layer, where the descriptor's
// writes go; 0 when it cannot be told.
unsigned long overlay_upper_magic(int fd) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  char info[4096];
  if (!read_proc(name, info, sizeof info)) return 0;
  const char* id_text = std::strstr(info, "mnt_id:");
  if (id_text == nullptr) return 0;
  const long id = std::strtol(id_text + 7, nullptr, 10);
  if (id <= 0 || !read_proc("/proc/self/mountinfo", mount_table, sizeof mount_table)) return 0;
  for (const char* line = mount_table; *line != '\0';) {
    const char* next = std::strchr(line, '\n');
    char* after = nullptr;
    if (std::strtol(line, &after, 10) == id && after != line) {
      // "... - overlay <source> <super options>": the options after the separator.
      const char* dash = std::strstr(line, " - ");
      if (dash == nullptr || (next != nullptr && dash > next)) return 0;
      const char* fields = dash + 3;
      for (int skip = 0; skip < 2; ++skip) {
        fields = std::strchr(fields, ' ');
        if (fields == nullptr || (next != nullptr && fields > next)) return 0;
        ++fields;
      }
      char upper[4096];
      if (!option_value(fields, "upperdir", upper, sizeof upper)) return 0;
      struct statfs below {};
      if (::statfs(upper, &below) != 0) return 0;
      const unsigned long magic = magic_of(below);
      return magic == overlay_magic ? 0 : magic;
    }
    if (next == nullptr) break;
    line = next + 1;
  }
  return 0;
}
#endif

#if QUILLANE_HAVE_FIEMAP
// Some block of the file is shared with another file (a reflinked copy, a
// snapshot): overwriting it takes a new block. True also when it cannot be told.
bool shares_blocks(int fd) {
  constexpr unsigned extents_per_call = 64;
  alignas(struct fiemap) unsigned char
      buffer[sizeof(struct fiemap) + extents_per_call * sizeof(struct fiemap_extent)];
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  std::uint64_t start = 0;
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = extents_per_call;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return true;
    const unsigned mapped = map->fm_mapped_extents;
    if (mapped == 0) return false;
    for (unsigned i = 0; i < mapped; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return true;
      if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) return false;
    }
    const struct fiemap_extent& last = map->fm_extents[mapped - 1];
    start = last.fe_logical + last.fe_length;
    if (mapped < extents_per_call) return false;
  }
}
#elif QUILLANE_HAVE_FSTATFS
bool shares_blocks(int) { return true; }  // cannot be told
#endif

}  // namespace

bool overwrites_in_place(int fd) {
#if QUILLANE_HAVE_FSTATFS
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  unsigned long magic = magic_of(info);
  if (magic == overlay_magic) magic = overlay_upper_magic(fd);
  switch (magic) {
    case ext_magic:
    case tmpfs_magic:
    case msdos_magic:
    case exfat_magic: return true;
    // XFS shares blocks between reflinked copies; the others above never do.
    case xfs_magic: return !shares_blocks(fd);
    default: return false;
  }
#else
  (void)fd;
  return false;  // POSIX has no way to tell
#endif
}

int clone_in_directory(int fd, const char* name) {
#if QUILLANE_HAVE_FICLONE && QUILLANE_HAVE_O_TMPFILE
  // The directory part of the name: up to its last '/', or "." without one.
  const char* slash = std::strrchr(name, '/');
  char* directory = nullptr;
  if (slash != nullptr) {
    const std::size_t length = slash == name ? 1 : static_cast<std::size_t>(slash - name);
    directory = static_cast<char*>(std::malloc(length + 1));
    if (directory == nullptr) return -1;
    std::memcpy(directory, name, length);
    directory[length] = '\0';
  }
  int clone;
  do {
    clone = ::open(directory != nullptr ? directory : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (clone < 0 && errno == EINTR);
  std::free(directory);
  if (clone < 0) return -1;
  int r;
  do {
    r = ::ioctl(clone, FICLONE, fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(clone);
    return -1;
  }
  return clone;
#else
  (void)fd;
  (void)name;
  return -1;
#endif
}

// The file is cut to the clone's size first: a clone whose end is not on a block
// boundary may only end at the end of the file.
bool clone_back(int fd, int clone) {
#if QUILLANE_HAVE_FICLONE
  struct stat info {};
  if (::fstat(clone, &info) != 0) return false;
  int r;
  do {
    r = ::ftruncate(fd, info.st_size);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  do {
    r = ::ioctl(fd, FICLONE, clone);
  } while (r != 0 && errno == EINTR);
  return r == 0;
#else
  (void)fd;
  (void)clone;
  return false;
#endif
}

bool link_clone(int clone, const char* name) {
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", clone);
  // An unnamed file made without O_EXCL may be given a name through its /proc
  // link; linkat never follows a link planted at the new name.
  return ::linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace platform::posix
