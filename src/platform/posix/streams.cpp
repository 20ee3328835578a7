// Buffered binary streams over file descriptors, with 64-bit positions.
//
// As with stdio update streams, a change from writing to reading or back should
// go through stream_seek; it is right without one too: the writes are flushed,
// or the read-ahead given back to the file, before the stream turns.
//
// The OS file offset is kept in step with `offset`; the logical position adds the
// bytes waiting in the write buffer or subtracts those not yet taken from the read
// buffer. Handles come from a fixed pool and stay valid after close, so the last
// position can still be asked for.
//
// What a stream is (a regular file or not, the same file as another, still the file
// its name leads to) is asked of the open descriptor, never of the name again: a
// name checked and a name opened later can be two different files to whoever may
// rename in that directory.
#include "platform/posix/streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/bytes.h"
#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/file_systems.h"
#include "platform/posix/platform_config.h"
#include "platform/posix/signals.h"

#if QUILLANE_HAVE_KCMP
#include <linux/kcmp.h>
#include <sys/syscall.h>
#endif

namespace platform {

namespace {
constexpr int stream_pool_size = 8;
enum class Direction { none, reading, writing };

// Where the bytes written to a standard output that is a regular file lie in it.
// Whoever shares the file (the shell, another job, the messages sent there with
// 2>&1) may write between two writes of ours, so they can lie in several pieces;
// each write adds its own, merged with a piece it touches. A write whose landing
// cannot be told apart from another writer's bytes, or that finds no room for its
// piece, is counted as lost from sight instead: the rub-out cannot reach it.
constexpr int pieces_kept = 256;  // 4 KiB a stream; an interleaving each
struct Piece {
  std::int64_t start;
  std::int64_t end;  // one past the last byte
};
struct Pieces {
  Piece kept[pieces_kept];
  int count = 0;
  std::int64_t lost = 0;  // bytes written whose place is not known
};
}  // namespace

struct Stream {
  int fd = -1;
  bool open = false;
  bool failed = false;             // a write did not reach the file: reported by close too
  bool regular = false;            // a regular file when opened; still answered after the close
  bool read_error = false;         // a read failed (as opposed to reaching the end)
  bool unlinked = false;           // the file lost its last name while open: its data is lost
  bool removed = false;            // stream_remove took its name away: no loss at close
  bool kept = false;               // a close reported a loss and left the stream open
  bool standard = false;           // fd is a duplicate of descriptor 0 or 1 (see stream_open)
  int own_fd = -1;                 // a standard stream's own description of its regular file
  bool own_readable = false;       // ... opened for reading too
  bool own_appends = false;        // ... appending: standard output's writes go through it
  Pieces pieces;                   // standard output, regular file: where its bytes landed
  int overwrite_fd = -1;           // during a rub-out pass: the descriptor overwritten in place
  std::int64_t overwrite_at = 0;   // ... and where the next byte goes
  int overwrite_piece = 0;         // ... and, for a standard stream, in which of its pieces
  std::int64_t reach = 0;          // the end of the furthest byte this stream put in its file
  int clone_fd = -1;               // stream_keep_clone: the unnamed clone of the file
  std::int64_t size_at_open = -1;  // the file's size when it was opened
  bool sized = false;              // ... and that size tells what reading gives (stream_sized)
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

// pwrite(2) of all n bytes at offset at, going on after short writes, EINTR and
// EAGAIN, as write_all does.
std::size_t pwrite_all(int fd, const void* data, std::size_t n, std::int64_t at) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r =
        ::pwrite(fd, p + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && posix::would_block(errno) && posix::wait_ready(fd, POLLOUT)) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

// ftruncate(2), made again after EINTR.
bool cut_file(int fd, std::int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool appends(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags == -1 || (flags & O_APPEND) != 0;
}

// Adds [start, end) to the pieces, merged with every piece it touches or
// overlaps, kept in order of their starts.
void add_piece(Pieces& pieces, std::int64_t start, std::int64_t end) {
  Piece* kept = pieces.kept;
  int& count = pieces.count;
  // Most pieces follow the one before: the last one grows.
  if (count > 0 && kept[count - 1].end == start) {
    kept[count - 1].end = end;
    return;
  }
  int first = 0;  // the first piece that ends at or after start
  while (first < count && kept[first].end < start) ++first;
  int last = first;  // one past the last piece that starts at or before end
  while (last < count && kept[last].start <= end) ++last;
  if (first < last) {
    const Piece merged{std::min(start, kept[first].start), std::max(end, kept[last - 1].end)};
    kept[first] = merged;
    std::copy(kept + last, kept + count, kept + first + 1);
    count -= last - first - 1;
    return;
  }
  if (count == pieces_kept) {
    pieces.lost += end - start;
    return;
  }
  std::copy_backward(kept + first, kept + count, kept + count + 1);
  kept[first] = Piece{start, end};
  ++count;
}

// The n bytes at offset at of the file are data (read back through fd in pieces
// of the stream buffer's size, which are wiped after: they are the run's own).
bool file_holds(int fd, std::int64_t at, const unsigned char* data, std::size_t n) {
  static unsigned char back[stream_buffer_bytes];
  bool same = true;
  for (std::size_t done = 0; done < n && same;) {
    const std::size_t want = std::min(n - done, sizeof back);
    const ssize_t got = ::pread(fd, back, want, static_cast<off_t>(at) + static_cast<off_t>(done));
    same = got == static_cast<ssize_t>(want) && std::memcmp(back, data + done, want) == 0;
    secure_wipe(back, want);
    done += want;
  }
  return same;
}

// Where the next write to a standard output lands, or lands after, as far as its
// descriptor can tell before the write: the shared offset, or the end of a file
// that every write goes to the end of. -1 when it cannot be told.
std::int64_t landing_mark(int fd, bool at_end) {
  if (!at_end) return static_cast<std::int64_t>(::lseek(fd, 0, SEEK_CUR));
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// Where in [before, after) a write of the n bytes of data landed when others
// wrote there too, before it, after it or both: the one offset whose bytes, read
// back, are data. -1 when none or more than one hold them, or when the others
// wrote more there than one look takes.
std::int64_t find_landing(int fd, std::int64_t before, std::int64_t after,
                          const unsigned char* data, std::size_t n) {
  static unsigned char window[stream_buffer_bytes];
  constexpr std::size_t probe_bytes = 64;
  const std::int64_t others = after - before - static_cast<std::int64_t>(n);
  const std::size_t probe = std::min(n, probe_bytes);
  if (others < 0 || others > static_cast<std::int64_t>(sizeof window - probe)) return -1;
  // The first bytes of every place the write may have gone, in one read; only
  // where they match is the whole write read back.
  const std::size_t span = static_cast<std::size_t>(others) + probe;
  std::int64_t found = -1;
  int matches = 0;
  if (::pread(fd, window, span, static_cast<off_t>(before)) == static_cast<ssize_t>(span)) {
    for (std::size_t shift = 0; shift + probe <= span && matches < 2; ++shift) {
      const auto at = before + static_cast<std::int64_t>(shift);
      if (std::memcmp(window + shift, data, probe) == 0 && file_holds(fd, at, data, n)) {
        found = at;
        ++matches;
      }
    }
  }
  secure_wipe(window, span);
  return matches == 1 ? found : -1;
}

// Notes where a write of n bytes of data to a standard output's regular file
// landed: between before (the mark before the write) and after (the mark after
// it). When nobody else wrote in between, that is exactly where; else reading
// the bytes back tells (find_landing).
void note_landing(Stream* s, std::int64_t before, std::int64_t after, const unsigned char* data,
                  std::size_t n) {
  const auto length = static_cast<std::int64_t>(n);
  std::int64_t at = -1;
  if (before >= 0 && after - before == length) {
    at = before;
  } else if (before >= 0 && s->own_readable) {
    at = find_landing(s->own_fd, before, after, data, n);
  }
  if (at < 0) {
    s->pieces.lost += length;
  } else {
    add_piece(s->pieces, at, at + length);
  }
}

// Writes all n bytes to a standard output that is a regular file, as write_all
// does, noting where each write lands. With a shell's appending description the
// writes go through a description of our own that appends too: they land where
// they would have, at the end, and its offset afterwards tells exactly where,
// whatever others append meanwhile.
std::size_t put_standard(Stream* s, const unsigned char* data, std::size_t n) {
  const bool own = s->own_appends;
  const int fd = own ? s->own_fd : s->fd;
  const bool at_end = !own && appends(fd);
  std::size_t done = 0;
  while (done < n && !posix::interrupt_cuts_short()) {
    const std::int64_t before = own ? 0 : landing_mark(fd, at_end);
    const ssize_t r = ::write(fd, data + done, n - done);
    if (r > 0) {
      const auto k = static_cast<std::size_t>(r);
      const std::int64_t after = landing_mark(fd, at_end);
      note_landing(s, own ? after - r : before, after, data + done, k);
      done += k;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && posix::would_block(errno) && posix::wait_ready(fd, POLLOUT)) {
      continue;
    } else {
      break;  // an error, or a write of 0 bytes that would repeat for ever
    }
  }
  return done;
}

// One pass of a rub-out over a standard stream's pieces, n bytes from where the
// pass has come to: each piece in turn, never a byte between or past them.
std::size_t overwrite_pieces(Stream* s, const unsigned char* data, std::size_t n) {
  const Pieces& pieces = s->pieces;
  std::size_t done = 0;
  while (done < n && s->overwrite_piece < pieces.count) {
    const Piece& piece = pieces.kept[s->overwrite_piece];
    if (s->overwrite_at >= piece.end) {
      if (++s->overwrite_piece < pieces.count) {
        s->overwrite_at = pieces.kept[s->overwrite_piece].start;
      }
      continue;
    }
    const auto due = static_cast<std::size_t>(
        std::min<std::int64_t>(piece.end - s->overwrite_at, static_cast<std::int64_t>(n - done)));
    const std::size_t written = pwrite_all(s->overwrite_fd, data + done, due, s->overwrite_at);
    s->overwrite_at += static_cast<std::int64_t>(written);
    done += written;
    if (written < due) return done;
  }
  return n;  // what lies past the last piece is not ours: nothing more to write
}

// Writes n bytes where this stream's writes go: at the descriptor's offset, or in
// a rub-out pass over the bytes being overwritten. Returns the count written.
std::size_t put(Stream* s, const void* data, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t written;
  if (s->overwrite_fd >= 0) {
    if (s->standard) return overwrite_pieces(s, bytes, n);
    const std::int64_t at = s->overwrite_at;
    written = pwrite_all(s->overwrite_fd, bytes, n, at);
    s->overwrite_at += static_cast<std::int64_t>(written);
    s->reach = std::max(s->reach, at + static_cast<std::int64_t>(written));
    return written;
  }
  const std::int64_t at = s->offset;
  written =
      s->standard && s->regular ? put_standard(s, bytes, n) : posix::write_all(s->fd, bytes, n);
  s->offset += static_cast<std::int64_t>(written);
  s->reach = std::max(s->reach, at + static_cast<std::int64_t>(written));
  return written;
}

void drop_buffer(Stream* s) {
  secure_wipe(s->buffer, s->fill);
  s->fill = s->taken = 0;
  s->direction = Direction::none;
}

bool flush_writes(Stream* s) {
  if (s->direction != Direction::writing || s->fill == 0) return !s->failed;
  const std::size_t n = s->fill;
  const std::size_t written = s->failed ? 0 : put(s, s->buffer, n);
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
// >0 bytes, 0 at end of file, -1 on error, also (with errno EINTR) when an
// interrupt cut the read short.
ssize_t read_some(int fd, void* data, std::size_t n) {
  for (;;) {
    if (posix::interrupt_cuts_short()) {
      errno = EINTR;
      return -1;
    }
    const ssize_t r = ::read(fd, data, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (!posix::would_block(errno)) return -1;
    if (!posix::wait_ready(fd, POLLIN)) {
      if (posix::interrupt_cuts_short()) errno = EINTR;
      return -1;
    }
  }
}

// Two descriptors of ours share one open file description (one offset, one set of
// status flags). Without kcmp only a descriptor is known to share its own.
bool same_description(int first, int second) {
  if (first == second) return true;
#if QUILLANE_HAVE_KCMP
  const long self = static_cast<long>(::getpid());
  return ::syscall(SYS_kcmp, self, self, KCMP_FILE, first, second) == 0;
#else
  return false;
#endif
}

// The name is standard descriptor `standard` itself (see stream_open). The name
// only asks the question; the answer, and everything after it, is on the
// descriptor: what it leads to now is compared with what descriptor 0 or 1 holds,
// and only that descriptor is used. A file that is not regular (a pipe, FIFO,
// socket, terminal or device) is one stream of bytes: any name of it is the
// standard stream. A regular file named by one of its own names is not standard
// input even when it is redirected there: the user named the file, and it is read
// from its start.
bool names_standard(const char* name, int standard) {
  // Closed at start, it is no stream: /dev/null by its own name is the device.
  if (posix::descriptor_not_given(standard)) return false;
  struct stat named {};
  struct stat held {};
  if (::fstat(standard, &held) != 0 || ::stat(name, &named) != 0) return false;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return false;
  if (!S_ISREG(held.st_mode)) return true;
  const int number = posix::descriptor_named(name);
  return number >= 0 && same_description(number, standard);
}

// A description of our own of the regular file behind a standard descriptor (a
// new open of the same file through /proc, with its own offset and flags). The
// lock goes there: taken in the description the shell shares, it would outlive
// the run. The rub-out writes through it when the shared one appends, which would
// send every write to the end. -1 where none can be had.
int own_description(int standard, int flags) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", standard);
  const int fd = ::open(link, flags | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own {};
  struct stat held {};
  if (::fstat(fd, &own) != 0 || ::fstat(standard, &held) != 0 || own.st_dev != held.st_dev ||
      own.st_ino != held.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Our last piece of a standard output's regular file, when it ends the file, is
// cut off again, and the shared offset put back where it began: with a run's
// bytes in one piece, the file is as it was before the run. Bytes that others
// wrote after a piece stay, and so does that piece (overwritten by a rub-out).
bool cut_back(Stream* s) {
  Pieces& pieces = s->pieces;
  struct stat info {};
  if (pieces.count == 0 || ::fstat(s->fd, &info) != 0 ||
      static_cast<std::int64_t>(info.st_size) != pieces.kept[pieces.count - 1].end) {
    return false;
  }
  const Piece last = pieces.kept[pieces.count - 1];
  if (!cut_file(s->fd, last.start)) return false;
  if (!appends(s->fd) && ::lseek(s->fd, 0, SEEK_CUR) == static_cast<off_t>(last.end)) {
    ::lseek(s->fd, static_cast<off_t>(last.start), SEEK_SET);
  }
  --pieces.count;
  s->offset -= last.end - last.start;
  return true;
}

}  // namespace

Stream* stream_open(const char* name, StreamMode mode, std::uint32_t permissions) {
  // Not the stand-in /dev/null of a descriptor closed at start, nor a descriptor
  // of the platform's own: as if the name led nowhere.
  if (posix::name_leads_nowhere(name)) return nullptr;
  Stream* s = free_slot();
  if (s == nullptr) return nullptr;
  const auto create_bits = static_cast<mode_t>(permissions & 07777);
  int standard = -1;
  int fd = -1;
  switch (mode) {
    case StreamMode::read:
      if (names_standard(name, 0)) {
        standard = 0;
        fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
      } else {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
      }
      break;
    case StreamMode::write:
    case StreamMode::create:
      if (names_standard(name, 1)) {
        standard = 1;
        fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
      } else {
        const int truncate = mode == StreamMode::write ? O_TRUNC : 0;
        fd = ::open(name, O_WRONLY | O_CREAT | truncate | O_CLOEXEC, create_bits);
      }
      break;
    case StreamMode::update:
    case StreamMode::overwrite: {
      // Only a regular file can be encrypted in place or rubbed out; anything
      // else is refused as it opens, before a byte is read from it or written
      // to it. O_NONBLOCK: opening a FIFO for writing would wait for a reader
      // (and one opened for update would block at its first read).
      const int access = mode == StreamMode::update ? O_RDWR : O_WRONLY;
      fd = ::open(name, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  // A directory opens for reading but has no bytes to give: the name was a file
  // when the access test looked and is a directory now.
  if (::fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  s->regular = S_ISREG(opened.st_mode);
  s->size_at_open = static_cast<std::int64_t>(opened.st_size);
  s->sized = s->regular && opened.st_size > 0 && opened.st_blocks > 0;
  if (s->clone_fd >= 0) ::close(s->clone_fd);  // a slot used before
  s->clone_fd = -1;
  s->read_error = false;
  s->unlinked = false;
  s->removed = false;
  s->kept = false;
  s->standard = standard >= 0;
  s->own_fd = -1;
  s->own_readable = false;
  s->own_appends = false;
  if (s->standard && s->regular && standard == 0) {
    s->own_fd = own_description(standard, O_RDONLY);
  } else if (s->standard && s->regular) {
    // Readable too where it may be, so that a write's landing can be read back.
    const int append = appends(fd) ? O_APPEND : 0;
    s->own_fd = own_description(standard, O_RDWR | append);
    s->own_readable = s->own_fd >= 0;
    if (s->own_fd < 0) s->own_fd = own_description(standard, O_WRONLY | append);
    s->own_appends = s->own_fd >= 0 && append != 0;
  }
  s->pieces.count = 0;
  s->pieces.lost = 0;
  s->reach = 0;
  s->overwrite_fd = -1;
  s->overwrite_at = 0;
  s->overwrite_piece = 0;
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
    unsigned char* into = direct ? out + done : stream->buffer;
    const std::size_t room = direct ? want : stream_buffer_bytes;
    // Standard input hands over first what the console read ahead of the
    // dialogue's lines: those bytes are no longer in the descriptor.
    const std::size_t handed = stream->standard ? posix::stdin_take_buffered(into, room) : 0;
    const ssize_t r = handed > 0 ? static_cast<ssize_t>(handed) : read_some(stream->fd, into, room);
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
    const std::size_t written = put(stream, data, n);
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
  // A standard stream shares its offset with whoever started us: never moved.
  if (!stream->open || offset < 0 || stream->standard) return false;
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

// Lost data is never reported as written: a failed flush, an earlier failed
// write, a close that fails or a file that lost its last name make the close
// false. Such a stream stays open, so that its file can still be rubbed out
// through its descriptor.
bool stream_close(Stream* stream) {
  if (!stream->open) return true;
  const bool flushed = flush_writes(stream);
  bool lost = false;
  // The logical position after close is where the writes ended; read-ahead bytes
  // were never handed out.
  if (stream->direction == Direction::reading) {
    stream->offset -= static_cast<std::int64_t>(stream->fill - stream->taken);
  }
  if (stream->mode != StreamMode::read) {
    // A written file whose name was removed meanwhile (its directory too, say)
    // vanishes with this close: what was written is lost.
    struct stat info {};
    if (stream->regular && !stream->removed && ::fstat(stream->fd, &info) == 0 &&
        info.st_nlink == 0) {
      stream->unlinked = true;
    }
    // Some file systems report a write they could not complete only when a
    // descriptor is closed (NFS, a quota). A duplicate is closed first, so that
    // on any failure the stream keeps its own descriptor and its file can still
    // be rubbed out through it.
    // Closed again, it is closed for good: the loss has been reported.
    const int probe = stream->kept ? -1 : ::fcntl(stream->fd, F_DUPFD_CLOEXEC, 0);
    const bool probe_closed = probe < 0 || ::close(probe) == 0;
    lost = !flushed || stream->unlinked || !probe_closed;
    if (lost && !stream->kept) {
      drop_buffer(stream);
      stream->kept = true;
      return false;
    }
  }
  // Linux frees the descriptor even when close reports an error, so it is never
  // retried; the error (NFS, quota) still means the data may be lost.
  const bool closed = ::close(stream->fd) == 0;
  if (stream->own_fd >= 0) ::close(stream->own_fd);
  secure_wipe(stream->buffer, stream->touched);
  stream->touched = 0;
  stream->fill = stream->taken = 0;
  stream->direction = Direction::none;
  stream->fd = -1;
  stream->own_fd = -1;
  stream->overwrite_fd = -1;
  stream->open = false;
  return !lost && flushed && closed;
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

std::uint32_t stream_permissions(const Stream* stream) {
  struct stat info {};
  if (!stream->open || ::fstat(stream->fd, &info) != 0) return 0600;
  return static_cast<std::uint32_t>(info.st_mode & 07777);
}

bool stream_same_file(const Stream* first, const Stream* second) {
  struct stat a {};
  struct stat b {};
  return first->open && second->open && ::fstat(first->fd, &a) == 0 &&
         ::fstat(second->fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stream_is_standard(const Stream* stream) { return stream->standard; }

// An advisory lock binds only programs that lock too. A standard stream is locked
// through its own description (own_description): taken in the one the shell
// shares, the lock would outlive the run.
bool stream_lock(Stream* stream, bool exclusive) {
  if (!stream->open || !stream->regular) return true;
  const int fd = stream->standard ? stream->own_fd : stream->fd;
  if (fd < 0) return true;
  int r;
#if QUILLANE_HAVE_OFD_LOCKS
  // Owned by the open file description, not the process: no other descriptor of
  // ours can drop it by closing, and it goes with the last close at exit.
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file, however it grows
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  // EINVAL comes from a kernel older than these locks; flock serves there. Any
  // other error (ENOLCK, EOPNOTSUPP) means a file system that keeps no locks.
  if (errno != EINVAL) return true;
#endif
  do {
    r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 || errno != EWOULDBLOCK;
}

bool stream_truncate(Stream* stream) {
  if (!stream->open) return false;
  if (!stream->regular || stream->standard) return true;
  // A new file has nothing to cut. Cutting it all the same costs the whole pass
  // at the close: ext4 takes a file cut to zero for one being replaced and, as
  // it is closed, writes back every block put in it meanwhile.
  struct stat info {};
  if (::fstat(stream->fd, &info) == 0 && info.st_size == 0) return true;
  return cut_file(stream->fd, 0);
}

// The rub-out goes through the stream's own descriptor, never by the name, which
// someone may have pointed elsewhere meanwhile. It reaches only what the file
// holds: what never reached the file is not on it.
std::int64_t stream_written_extent(const Stream* stream) {
  const std::int64_t size = stream_size(stream);
  if (stream->standard) {
    // The bytes of its pieces that are still in the file.
    std::int64_t total = 0;
    for (int i = 0; i < stream->pieces.count; ++i) {
      const Piece& piece = stream->pieces.kept[i];
      const std::int64_t end = size < 0 ? piece.end : std::min(piece.end, size);
      total += std::max<std::int64_t>(end - piece.start, 0);
    }
    return total;
  }
  const std::int64_t position = stream_tell(stream);
  return size < 0 ? position : std::min(position, size);
}

bool stream_written_traced(const Stream* stream) { return stream->pieces.lost == 0; }

bool stream_overwrite_begin(Stream* stream) {
  if (!stream->open || !stream->regular || stream->mode == StreamMode::read) return false;
  int target = stream->fd;
  std::int64_t start = 0;
  if (stream->standard) {
    Pieces& pieces = stream->pieces;
    // What a piece held past the end of the file now was cut by someone else:
    // the bytes there, if any, are not ours any more.
    const std::int64_t size = stream_size(stream);
    int kept = 0;
    for (int i = 0; i < pieces.count; ++i) {
      Piece piece = pieces.kept[i];
      if (size >= 0) piece.end = std::min(piece.end, size);
      if (piece.end > piece.start) pieces.kept[kept++] = piece;
    }
    pieces.count = kept;
    if (pieces.count == 0) return false;
    start = pieces.kept[0].start;
    // pwrite on a descriptor that appends writes at the end, whatever the offset:
    // our own description stops appending for the rub-out.
    if (appends(stream->fd)) {
      target = stream->own_fd;
      const int flags = target < 0 ? -1 : ::fcntl(target, F_GETFL);
      if (flags == -1 || ::fcntl(target, F_SETFL, flags & ~O_APPEND) == -1) return false;
      stream->own_appends = false;
    }
  }
  drop_buffer(stream);
  stream->failed = false;
  stream->overwrite_fd = target;
  stream->overwrite_at = start;
  stream->overwrite_piece = 0;
  return true;
}

bool stream_remove(Stream* stream, const char* name) {
  if (!stream->open || !stream->regular) return false;
  drop_buffer(stream);
  if (stream->standard) return stream->mode != StreamMode::read && cut_back(stream);
  // The comparison and the removal are two calls, and no call removes a name only
  // while it leads to a given file: a name replaced in the instant between them
  // would still be removed. Only someone who may rename in that directory can.
  struct stat named {};
  struct stat held {};
  if (::stat(name, &named) != 0 || ::fstat(stream->fd, &held) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino || ::unlink(name) != 0) {
    return false;
  }
  stream->removed = true;
  return true;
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
  room->copy_on_write = !posix::overwrites_in_place(stream->fd);
  return true;
}

// The way back of an encryption in place ignores a failed write of the stream, so
// that a file whose pass failed can still be put back. A clone shares the file's
// blocks: no data is copied, and being unnamed, it leaves nothing behind.
bool stream_keep_clone(Stream* stream, const char* name) {
  if (!stream->open || !stream->regular || stream->clone_fd >= 0) return false;
  stream->clone_fd = posix::clone_in_directory(stream->fd, name);
  return stream->clone_fd >= 0;
}

bool stream_put_clone_back(Stream* stream) {
  if (!stream->open || stream->clone_fd < 0) return false;
  drop_buffer(stream);
  return posix::clone_back(stream->fd, stream->clone_fd);
}

// A clone that could not be put back is named, so that the bytes as they were
// are not lost with the process.
bool stream_name_clone(Stream* stream, const char* name) {
  return stream->clone_fd >= 0 && posix::link_clone(stream->clone_fd, name);
}

void stream_drop_clone(Stream* stream) {
  if (stream->clone_fd < 0) return;
  ::close(stream->clone_fd);
  stream->clone_fd = -1;
}

std::size_t stream_read_at(Stream* stream, void* data, std::size_t n, std::int64_t at) {
  if (!stream->open || at < 0) return 0;
  unsigned char* p = static_cast<unsigned char*>(data);
  return posix::read_whole(n, [&](std::size_t done) {
    return ::pread(stream->fd, p + done, n - done,
                   static_cast<off_t>(at) + static_cast<off_t>(done));
  });
}

std::size_t stream_write_at(Stream* stream, const void* data, std::size_t n, std::int64_t at) {
  if (!stream->open || stream->mode == StreamMode::read || at < 0) return 0;
  const std::size_t written = pwrite_all(stream->fd, data, n, at);
  stream->reach = std::max(stream->reach, at + static_cast<std::int64_t>(written));
  return written;
}

bool stream_cut_to(Stream* stream, std::int64_t size) {
  if (!stream->open || !stream->regular || size < 0) return false;
  return cut_file(stream->fd, size);
}

std::int64_t stream_reached(const Stream* stream) { return stream->reach; }

std::int64_t stream_size_at_open(const Stream* stream) { return stream->size_at_open; }

// Not every size tells what reading gives: /proc reports 0 for its files, /sys a
// page for files that hold none, and both give what they give.
bool stream_sized(const Stream* stream) { return stream->sized; }

std::int64_t stream_read_end(const Stream* stream) {
  if (!stream->standard) return stream->offset;
  if (!stream->open) return -1;
  // Descriptor 0's offset, shared with whoever started us: where its reads got to.
  return static_cast<std::int64_t>(::lseek(stream->fd, 0, SEEK_CUR));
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
