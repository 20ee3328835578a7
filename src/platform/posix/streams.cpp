// Buffered binary streams over file descriptors, with 64-bit positions.
//
// The OS file offset is kept in step with `offset`; the logical position adds the
// bytes waiting in the write buffer or subtracts those not yet taken from the read
// buffer. Handles come from a fixed pool and stay valid after close, so the last
// position can still be asked for.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "platform/posix/posix_shared.h"

#if QUILLANE_HAVE_FSTATFS
#include <sys/vfs.h>
#endif

namespace platform {

namespace {
constexpr std::size_t stream_buffer_bytes = 64 * 1024;
constexpr int stream_pool_size = 8;
enum class Direction { none, reading, writing };
}  // namespace

struct Stream {
  int fd = -1;
  bool open = false;
  bool failed = false;      // a write did not reach the file: reported by close too
  bool regular = false;     // a regular file when opened; still answered after the close
  bool read_error = false;  // a read failed (as opposed to reaching the end)
  bool unlinked = false;    // the file lost its last name while open: its data is lost
  StreamMode mode = StreamMode::read;
  Direction direction = Direction::none;
  std::int64_t offset = 0;      // the OS file offset, counted by us
  std::size_t fill = 0;         // bytes in the buffer (to write, or read ahead)
  std::size_t taken = 0;        // read ahead bytes already handed out
  std::uint64_t opened_at = 0;  // open order, to reuse the slot closed longest ago
  // buffer[0, touched) is all that ever held data since the last whole wipe: the
  // wipes at close and exit stop there, so that buffers a run never used (large
  // reads and writes bypass them) cost no page faults.
  std::size_t touched = 0;
  unsigned char buffer[stream_buffer_bytes];
};

namespace {

Stream pool[stream_pool_size];
std::uint64_t opens_so_far = 0;

bool may_read(const Stream* s) {
  return s->mode == StreamMode::read || s->mode == StreamMode::update;
}

// A slot never used, else the one whose stream was opened longest ago and is now
// closed; nullptr when every stream is open.
Stream* free_slot() {
  Stream* best = nullptr;
  for (Stream& s : pool) {
    if (s.open) continue;
    if (s.opened_at == 0) return &s;
    if (best == nullptr || s.opened_at < best->opened_at) best = &s;
  }
  return best;
}

bool flush_writes(Stream* s) {
  if (s->direction != Direction::writing || s->fill == 0) return !s->failed;
  const std::size_t n = s->fill;
  const std::size_t written = s->failed ? 0 : posix::write_all(s->fd, s->buffer, n);
  s->offset += static_cast<std::int64_t>(written);
  if (written != n) s->failed = true;
  secure_wipe(s->buffer, n);
  s->fill = 0;
  return !s->failed;
}

// Read-ahead bytes not handed out are given back to the file, so that a write
// that follows a read lands at the logical position.
bool drop_read_ahead(Stream* s) {
  if (s->direction != Direction::reading) return true;
  const std::size_t unread = s->fill - s->taken;
  secure_wipe(s->buffer, s->fill);
  s->fill = s->taken = 0;
  s->direction = Direction::none;
  if (unread == 0) return true;
  const std::int64_t logical = s->offset - static_cast<std::int64_t>(unread);
  if (::lseek(s->fd, static_cast<off_t>(logical), SEEK_SET) == -1) return false;
  s->offset = logical;
  return true;
}

// One read(2) that goes on after EINTR, and after EAGAIN once bytes are there (a
// non-blocking descriptor has none yet; that is neither the end nor an error):
// >0 bytes, 0 at end of file, -1 on error.
ssize_t read_some(int fd, void* data, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, data, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (!posix::would_block(errno) || !posix::wait_ready(fd, POLLIN)) return r;
  }
}

}  // namespace

Stream* stream_open(const char* name, StreamMode mode) {
  Stream* s = free_slot();
  if (s == nullptr) return nullptr;
  int fd = -1;
  switch (mode) {
    case StreamMode::read: fd = ::open(name, O_RDONLY | O_CLOEXEC); break;
    case StreamMode::write:
      fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      break;
    case StreamMode::update: fd = ::open(name, O_RDWR | O_CLOEXEC); break;
    case StreamMode::overwrite: {
      // O_NONBLOCK: opening a FIFO for writing would wait for a reader. What is
      // not a regular file is refused before a byte goes to it.
      fd = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) break;
      struct stat info {};
      const int flags = ::fcntl(fd, F_GETFL);
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags == -1 ||
          ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        ::close(fd);
        fd = -1;
      }
      break;
    }
  }
  if (fd < 0) return nullptr;
  struct stat opened {};
  s->regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  s->read_error = false;
  s->unlinked = false;
  s->fd = fd;
  s->open = true;
  s->failed = false;
  s->mode = mode;
  s->direction = Direction::none;
  s->offset = 0;
  s->fill = s->taken = 0;
  s->opened_at = ++opens_so_far;
  return s;
}

std::size_t stream_read(Stream* stream, void* data, std::size_t n) {
  if (!stream->open || !may_read(stream)) return 0;
  if (stream->direction == Direction::writing) {
    if (!flush_writes(stream)) return 0;
    stream->direction = Direction::none;
  }
  stream->direction = Direction::reading;
  unsigned char* out = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    if (stream->taken < stream->fill) {
      const std::size_t k = std::min(n - done, stream->fill - stream->taken);
      std::memcpy(out + done, stream->buffer + stream->taken, k);
      stream->taken += k;
      done += k;
      continue;
    }
    stream->fill = stream->taken = 0;
    const std::size_t want = n - done;
    // A large request goes straight into the caller's memory.
    const bool direct = want >= stream_buffer_bytes;
    const ssize_t r = direct ? read_some(stream->fd, out + done, want)
                             : read_some(stream->fd, stream->buffer, stream_buffer_bytes);
    if (r < 0) stream->read_error = true;
    if (r <= 0) break;
    stream->offset += r;
    if (direct) {
      done += static_cast<std::size_t>(r);
    } else {
      stream->fill = static_cast<std::size_t>(r);
      stream->touched = std::max(stream->touched, stream->fill);
    }
  }
  return done;
}

std::size_t stream_write(Stream* stream, const void* data, std::size_t n) {
  if (!stream->open || stream->failed || stream->mode == StreamMode::read) return 0;
  if (!drop_read_ahead(stream)) {
    stream->failed = true;
    return 0;
  }
  stream->direction = Direction::writing;
  if (stream->fill + n > stream_buffer_bytes && !flush_writes(stream)) return 0;
  if (n >= stream_buffer_bytes) {
    const std::size_t written = posix::write_all(stream->fd, data, n);
    stream->offset += static_cast<std::int64_t>(written);
    if (written != n) stream->failed = true;
    return written;
  }
  std::memcpy(stream->buffer + stream->fill, data, n);
  stream->fill += n;
  stream->touched = std::max(stream->touched, stream->fill);
  return n;
}

std::int64_t stream_tell(const Stream* stream) {
  switch (stream->direction) {
    case Direction::writing: return stream->offset + static_cast<std::int64_t>(stream->fill);
    case Direction::reading:
      return stream->offset - static_cast<std::int64_t>(stream->fill - stream->taken);
    case Direction::none: break;
  }
  return stream->offset;
}

bool stream_seek(Stream* stream, std::int64_t offset) {
  if (!stream->open || offset < 0) return false;
  if (stream->direction == Direction::writing && !flush_writes(stream)) return false;
  secure_wipe(stream->buffer, stream->fill);
  stream->fill = stream->taken = 0;
  stream->direction = Direction::none;
  if (::lseek(stream->fd, static_cast<off_t>(offset), SEEK_SET) == -1) return false;
  stream->offset = offset;
  return true;
}

bool stream_flush(Stream* stream) {
  if (!stream->open) return false;
  return flush_writes(stream);
}

bool stream_sync(Stream* stream) {
  if (!stream_flush(stream)) return false;
  int r;
  do {
    r = ::fsync(stream->fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool stream_close(Stream* stream) {
  if (!stream->open) return true;
  const bool flushed = flush_writes(stream);
  // The logical position after close is where the writes ended; read-ahead bytes
  // were never handed out.
  if (stream->direction == Direction::reading) {
    stream->offset -= static_cast<std::int64_t>(stream->fill - stream->taken);
  }
  // A written file whose name was removed meanwhile (its directory too, say)
  // vanishes with this close: what was written is lost.
  struct stat info {};
  if (stream->mode != StreamMode::read && stream->regular && ::fstat(stream->fd, &info) == 0 &&
      info.st_nlink == 0) {
    stream->unlinked = true;
  }
  // Linux frees the descriptor even when close reports an error, so it is never
  // retried; the error (NFS, quota) still means the data may be lost.
  const bool closed = ::close(stream->fd) == 0;
  secure_wipe(stream->buffer, stream->touched);
  stream->touched = 0;
  stream->fill = stream->taken = 0;
  stream->direction = Direction::none;
  stream->fd = -1;
  stream->open = false;
  return flushed && closed && !stream->unlinked;
}

bool stream_is_regular(const Stream* stream) { return stream->regular; }

bool stream_read_failed(const Stream* stream) { return stream->read_error; }

bool stream_unlinked(const Stream* stream) {
  if (!stream->open) return stream->unlinked;
  struct stat info {};
  return stream->regular && ::fstat(stream->fd, &info) == 0 && info.st_nlink == 0;
}

std::int64_t stream_size(const Stream* stream) {
  struct stat info {};
  if (!stream->open || ::fstat(stream->fd, &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

Reserve stream_reserve(Stream* stream, std::int64_t total_size) {
  if (!stream->open || total_size <= 0) return Reserve::unsupported;
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(total_size)) {
    return Reserve::no_room;
  }
#if QUILLANE_HAVE_FALLOCATE
  int r;
  do {
    r = ::fallocate(stream->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total_size));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return Reserve::done;
  switch (errno) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return Reserve::no_room;
    default: return Reserve::unsupported;  // EOPNOTSUPP, ENOSYS and the rest
  }
#else
  return Reserve::unsupported;
#endif
}

namespace {

#if QUILLANE_HAVE_FSTATFS
// File systems on which every overwritten block is written to a new place, so
// that an overwrite needs as much free room as it writes.
bool copies_on_write(int fd) {
  constexpr unsigned long btrfs_magic = 0x9123683EUL;
  constexpr unsigned long bcachefs_magic = 0xCA451A4EUL;
  constexpr unsigned long zfs_magic = 0x2FC12FC1UL;
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return true;  // cannot tell: assume the worst
  const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
  return type == btrfs_magic || type == bcachefs_magic || type == zfs_magic;
}
#else
bool copies_on_write(int) { return true; }  // POSIX has no way to tell
#endif

}  // namespace

bool stream_room(const Stream* stream, Room* room) {
  if (!stream->open) return false;
  struct statvfs space {};
  struct stat info {};
  if (::fstatvfs(stream->fd, &space) != 0 || ::fstat(stream->fd, &info) != 0) return false;
  const auto block =
      static_cast<std::int64_t>(space.f_frsize != 0 ? space.f_frsize : space.f_bsize);
  if (block <= 0) return false;
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  const auto free_blocks = static_cast<std::uint64_t>(space.f_bavail);
  room->block_bytes = block;
  room->available_bytes = free_blocks > static_cast<std::uint64_t>(most / block)
                              ? most
                              : static_cast<std::int64_t>(free_blocks) * block;
  // st_blocks counts 512-byte units on every system this builds on.
  room->allocated_bytes = static_cast<std::int64_t>(info.st_blocks) * 512;
  room->copy_on_write = copies_on_write(stream->fd);
  return true;
}

namespace posix {

void streams_release_all() {
  for (Stream& s : pool) {
    if (s.open) stream_close(&s);
    secure_wipe(s.buffer, s.touched);
    s.touched = 0;
  }
}

}  // namespace posix
}  // namespace platform
