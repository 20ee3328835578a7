// The one door to the operating system: console, message stream, clocks, random
// numbers, files, buffered streams, memory, threads, signals and process exit.
//
// Two implementations stand behind this header, chosen at link time: posix/ (the
// real thing: termios, read/write, open, fallocate, sigaction) and fake/ (for the
// unit tests; fake/fake_platform.h says where it differs). The code above this
// layer holds the logic; both implementations hold as little as they can.
//
// Sizes are std::size_t, file offsets and positions std::int64_t. Nothing here
// throws or ends the run, except process_exit.
//
// Before main runs:
// - each of descriptors 0, 1 and 2 that is closed is pointed at /dev/null, and its
//   names (/dev/stdout, /dev/fd/1, /proc/self/fd/1, symbolic links that end at
//   one) lead nowhere to every file-system call and to stream_open, as do the names
//   of the descriptors this layer opens for itself; /dev/null by its own name is
//   the device;
// - core dumps are off: a zero core size limit, and the process not dumpable where
//   the system can.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Message stream: the standard error stream, which carries every message,
// prompt, bell, pager prompt and the plaintext shown on the screen.
//
// - What reaches the stream, and in what order, is what unbuffered output would
//   show: bytes are written when the buffer fills, on msg_flush, after every
//   msg_printf, before any console read or console output, and at process_exit.
// - Bytes written are wiped from the buffer.

// Appends n bytes. Returns false when the stream has failed (a flush could not
// write); a failed stream stays failed.
bool msg_write(const void* data, std::size_t n);
bool msg_putc(int c);
// Formats like printf, appends and flushes. Returns false when the stream failed.
bool msg_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool msg_vprintf(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));
bool msg_flush();
// Returns true when the message stream (standard error's descriptor) is a terminal.
bool msg_is_terminal();
// Returns the size of the terminal on the message stream as it reports it now:
// each of rows and columns 0 where it does not know, both 0 when the message
// stream is not a terminal.
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
TerminalSize msg_terminal_size();

// The status line: one transient line on the cursor's row of the message stream's
// terminal, for the progress of a long pass.
// - It is drawn only while the message stream is a terminal, TERM is set, not
//   empty and not "dumb", and the process is in the foreground of that terminal,
//   asked at every call.
// - It is erased before anything else reaches the message stream or the console
//   (a message, a prompt, an echo, a console read) and at process_exit.
// - An erase while in the background writes nothing.
//
// Returns the columns a status line may take now, one less than the terminal's
// width; 0 when none may be drawn.
int msg_status_columns();
// Draws text (printable ASCII) as the status line in place of the one shown;
// draws nothing when none may be drawn now or n > msg_status_columns(). An empty
// text erases.
void msg_status(const char* text, std::size_t n);
// Erases the status line, when one is shown.
void msg_status_clear();

// ---------------------------------------------------------------------------
// Console. Keystrokes come from standard input:
// - on a terminal, in non-canonical, no-echo mode between console_keys_begin and
//   console_keys_end; console_keys_end, process_exit and an interrupted read
//   restore the settings exactly;
// - on other input, as its bytes, through the same buffer as stdin_read_line: no
//   byte is lost or read twice.
// - A console read on a terminal flushes the message stream first; on other input
//   it flushes it before it waits for more bytes.
// - A read interrupted by a signal that ends the run (interrupts_install) returns
//   -1 with interrupt_pending() set and the terminal restored; so does every later
//   console read, at once, and console_key_waiting is false from then on.
// - Stopped during a read (job control: Ctrl-Z), the terminal has the user's
//   settings; continued, the keystroke mode is set again before the next key is
//   taken, and what was typed stays typed.

void console_keys_begin();
void console_keys_end();
// Returns the next keystroke byte, 0..255; -1 at end of input, on a read error, or
// when interrupted. Never hangs on closed input.
int console_read_byte();
// Returns the next keystroke byte without taking it, -1 when nothing comes: on a
// terminal it waits up to wait_ms; other input is read ahead as far as needed.
int console_peek_byte(int wait_ms);  // >= 0
// Returns true when a keystroke is waiting right now (typed ahead); always false
// when standard input is not a terminal.
bool console_key_waiting();
// Writes one character straight to the console: to the terminal on standard input
// when there is one, after flushing the message stream; else to the message
// stream, in order with the rest.
void console_put(int c);
// Reads one line from standard input into buffer: at most capacity - 1 bytes,
// stopping after a line feed, which is stored, then a NUL. Returns the count
// stored; 0, with an empty string in buffer, at end of input, on a read error or
// when interrupted. On a terminal this is the terminal's own line input, with its
// echo.
int stdin_read_line(char* buffer, int capacity);  // capacity >= 2

// ---------------------------------------------------------------------------
// Clocks and the seeded generator.

// Returns hundredths of a second on the monotonic clock since the program started
// (not CPU time), as a 32-bit count that moves in steps of 10 ms.
std::uint32_t clock_centis();
// Returns the calendar time in whole seconds, as a 32-bit count.
std::uint32_t calendar_seconds();
// Pauses for tens of microseconds, so that a bounded number of polls of
// clock_centis outlasts a clock step; the fake does not pause.
void clock_poll_pause();
void random_seed(std::uint16_t seed);
int random_next();  // 0..32767
// Fills n bytes from the operating system's random source. Returns false when the
// source cannot give them all; the bytes are then unspecified.
bool system_random(void* data, std::size_t n);  // n <= 256

// ---------------------------------------------------------------------------
// File system.

enum class Access { exists, writable, readable, read_write };
// Returns the access test for the real user: exists, may be written, may be read,
// both.
bool file_access(const char* name, Access how);
// Returns true when both names exist and are the same file (same device and inode,
// links followed).
bool file_same(const char* first, const char* second);
// Returns true when the name exists and is a regular file (links followed).
bool file_is_regular(const char* name);
// Returns true when the name leads to a directory (links followed).
bool file_is_directory(const char* name);
// Removes the name. Returns false on failure.
bool file_remove(const char* name);

// ---------------------------------------------------------------------------
// Buffered binary streams, in the manner of stdio with 64-bit positions.
// - A Stream handle stays valid until process exit, also after stream_close: its
//   last position can still be read.
// - At most 8 streams of the POSIX layer are open at once, and a closed one is
//   reused only after 8 opens, the one opened longest ago first.
// - Reads and writes of a large count (stream_buffer_bytes or more) go straight to
//   the file, past the buffer.
// - A change from writing to reading or back needs no stream_seek.

struct Stream;

// The buffer of a stream of the POSIX layer (the fake has none).
constexpr std::size_t stream_buffer_bytes = 64 * 1024;

enum class StreamMode {
  read,       // "rb": existing file, reading; never a directory
  write,      // "wb": created or truncated, writing
  update,     // "rb+": existing regular file only, reading and writing, nothing
              // truncated, never blocks on open (a FIFO or device is refused)
  overwrite,  // existing regular file only, writing from offset 0, nothing truncated,
              // never blocks on open (a FIFO or device is refused)
  create,     // writing; created when absent, nothing truncated on open: the caller
              // compares it with its input and locks it first (stream_truncate)
};

// Returns the stream, or nullptr when the file cannot be opened in that mode. A
// file that write or create makes gets permissions less the umask; an existing
// file keeps its own. A stream that names standard input or output itself is
// standard (stream_is_standard):
// - read names standard input when the name leads to the very file of descriptor 0
//   and that file is not a regular file, or the name is a descriptor's own name
//   (/dev/stdin, /dev/fd/N, /proc/self/fd/N) whose descriptor shares descriptor 0's
//   open file description; the stream reads first what the console has read ahead,
//   then descriptor 0;
// - write and create name standard output (descriptor 1) alike; the stream writes
//   through descriptor 1 and is never truncated or seeked, its name never removed;
// - a standard stream's descriptor stays open after stream_close.
Stream* stream_open(const char* name, StreamMode mode, std::uint32_t permissions = 0666);
// Returns the permission bits of the open file (07777 at most).
std::uint32_t stream_permissions(const Stream* stream);
// Returns true when both streams are open on the same file (same device and inode).
bool stream_same_file(const Stream* first, const Stream* second);
// Takes an advisory lock on the open file, shared (readers) or exclusive (a
// writer), without waiting, held until the stream is closed. Returns false only
// when another holds a lock that conflicts. Returns true with no lock taken for
// anything but a regular file, where the file system keeps no locks, and for a
// standard stream that cannot have an open file description of its own (one is
// locked through its own description, never the shell's).
bool stream_lock(Stream* stream, bool exclusive);
// Cuts a regular file opened by name to 0 bytes; anything else (a device, a FIFO, a
// standard stream) is left as it is. Returns false when the cut failed.
bool stream_truncate(Stream* stream);
// Returns true when the stream reads descriptor 0 or writes descriptor 1 (see
// stream_open).
bool stream_is_standard(const Stream* stream);
// Reads up to n bytes. Returns the count read, fewer only at the end of the file or
// on an error (stream_read_failed tells which).
std::size_t stream_read(Stream* stream, void* data, std::size_t n);
// Returns true when the regular file behind the stream no longer has a name
// (answered as of the close once closed).
bool stream_unlinked(const Stream* stream);
// Returns true when a read of this stream failed (an I/O error rather than the end
// of the file).
bool stream_read_failed(const Stream* stream);
// Writes n bytes (into the buffer, or straight through when large). Returns the
// count accepted; fewer when a write to the file failed, and the stream is failed
// from then on: later writes accept nothing, flush and close return false.
std::size_t stream_write(Stream* stream, const void* data, std::size_t n);
// Returns the position: bytes read or written so far from the start, bytes still
// waiting in the buffer included.
std::int64_t stream_tell(const Stream* stream);
// Flushes pending writes and moves to offset from the start. Returns false on
// failure.
bool stream_seek(Stream* stream, std::int64_t offset);
// Writes what the buffer holds. Returns false when it could not all be written.
bool stream_flush(Stream* stream);
// Flushes and fsyncs. Returns false on failure.
bool stream_sync(Stream* stream);
// Flushes, closes and wipes the buffer. Returns false when the flush or the close
// failed, an earlier write of this stream failed, or the file lost its last name
// meanwhile (other than by stream_remove). A stream so reported stays open, its
// descriptor kept; closed again it is closed for good, and false again. Closing a
// closed stream does nothing and returns true.
bool stream_close(Stream* stream);
// Returns true when the file was a regular file (not a device, FIFO, socket or
// terminal) when it was opened; still answered after stream_close.
bool stream_is_regular(const Stream* stream);
// Returns the size of the open file in bytes, -1 when unknown.
std::int64_t stream_size(const Stream* stream);

// The rub-out. Each call works through the stream's own descriptor, never by name.
//
// Returns how many bytes hold what the stream wrote: its position (bytes still in
// its buffer included), but not past the end of the file. For a standard stream
// into a regular file, the bytes still in the file of the pieces where its writes
// landed: a piece for each stretch that another writer's bytes interrupt, merged
// where pieces touch, a few hundred at most.
std::int64_t stream_written_extent(const Stream* stream);
// Returns true when every byte the stream wrote is in what stream_written_extent
// counts; false when a standard stream lost sight of some (a write whose landing
// could not be told apart from another writer's bytes, or a piece more than it
// keeps).
bool stream_written_traced(const Stream* stream);
// Starts one overwriting pass: what the buffer holds unwritten is dropped (wiped),
// an earlier failed write is forgotten, and the following writes go where the
// stream began, in place: from offset 0, or over a standard stream's pieces in
// turn, never a byte between or past them; writes, stream_flush and stream_sync
// then report as always. Returns false, with nothing changed, when the stream is
// closed, is not a regular file, or cannot be written in place (a standard stream
// without a piece, or without a description that does not append).
bool stream_overwrite_begin(Stream* stream);
// Takes the stream's bytes away from the file system and drops what the buffer
// holds:
// - the name is removed when it still leads to the stream's open file (another file
//   at that name is left alone);
// - a standard stream whose last piece ends its regular file has that piece cut off
//   again, and descriptor 1 put back where it began when nobody moved it meanwhile;
// - nothing else is touched: a device, FIFO, pipe, socket or terminal, a closed
//   stream, a standard stream's other pieces.
// Returns true when something was taken away; a file so unlinked is no loss at
// close.
bool stream_remove(Stream* stream, const char* name);

enum class Reserve { done, unsupported, no_room };
// Reserves disk space so that the file can grow to total_size bytes, without
// changing its size (fallocate, FALLOC_FL_KEEP_SIZE). Returns no_room also when the
// file size limit (RLIMIT_FSIZE) is below total_size, unsupported where the system
// or the file system has no such call (ext2, ext3). On a file system that copies on
// write, done covers the growth only (see Room::copy_on_write).
Reserve stream_reserve(Stream* stream, std::int64_t total_size);

// What the file system behind an open stream says about room for writing it.
struct Room {
  std::int64_t block_bytes = 0;      // the unit of allocation (> 0)
  std::int64_t available_bytes = 0;  // free for an unprivileged user (fstatvfs f_bavail)
  std::int64_t allocated_bytes = 0;  // allocated to the file now; less than its size
                                     // rounded up to blocks when it has holes
  // Overwriting a block of this file may take a new one. False only where the
  // file system is known to overwrite in place (ext2/3/4, tmpfs, FAT, exFAT, and
  // XFS while no block of the file is shared with another; an overlay is asked
  // of its upper layer). True for btrfs, bcachefs and ZFS, for a file whose blocks
  // are shared, and for every file system that cannot be told (FUSE, NFS, SMB, one
  // not known, a build without the Linux-only calls).
  bool copy_on_write = true;
};
// Fills room. Returns false when nothing can be told (a closed stream, fstatvfs
// failing).
bool stream_room(const Stream* stream, Room* room);

// The way back of an encryption in place. Each call works through the stream's own
// descriptor and ignores an earlier failed write of the stream.
//
// Keeps a clone of the regular file's bytes as they are now: an unnamed file
// (O_TMPFILE) in the directory that holds name, sharing the file's blocks
// (FICLONE), gone with stream_drop_clone or the end of the process. Returns false
// where the file system cannot clone, the directory cannot take such a file (no
// write access to it) or lies on another file system, and in a build without the
// Linux-only calls.
bool stream_keep_clone(Stream* stream, const char* name);
// Makes the file's bytes the clone's again: cuts the file to the clone's size, then
// clones the clone over it. Returns false when that failed; the file is then as
// the pass left it but perhaps cut to the clone's size, or, where the file system
// gave up half way, partly put back.
bool stream_put_clone_back(Stream* stream);
// Gives the clone a name in the file's directory. Returns false when it cannot
// (the name is taken, the file system refuses). Only for a clone that could not be
// put back.
bool stream_name_clone(Stream* stream, const char* name);
// Lets the clone go (nothing when there is none).
void stream_drop_clone(Stream* stream);
// Reads up to n bytes from offset at, straight from the file, leaving the buffer
// and the position as they are. Returns the count read, fewer at the end of the
// file or on an error.
std::size_t stream_read_at(Stream* stream, void* data, std::size_t n, std::int64_t at);
// Writes n bytes at offset at, straight to the file, in place, leaving the buffer
// and the position as they are. Returns the count written.
std::size_t stream_write_at(Stream* stream, const void* data, std::size_t n, std::int64_t at);
// Cuts the regular file behind the stream to size bytes (or makes it that long).
// Returns false when it could not.
bool stream_cut_to(Stream* stream, std::int64_t size);
// Returns the end of the furthest byte that the stream's writes have put in its
// file: what waits in its buffer does not count, a write that failed part way
// counts with the bytes the system took.
std::int64_t stream_reached(const Stream* stream);

// A file changed by another program while it was read.
//
// Returns the size the file had when the stream was opened, -1 when unknown.
std::int64_t stream_size_at_open(const Stream* stream);
// Returns true when the size of the file tells how many bytes reading it gives: a
// regular file that was not empty when it was opened and had blocks then.
bool stream_sized(const Stream* stream);
// Returns where the stream's reads have got to in its file, the offset just past
// the last byte read (for standard input, the offset of descriptor 0, which need
// not have started at 0); -1 when unknown.
std::int64_t stream_read_end(const Stream* stream);

// ---------------------------------------------------------------------------
// Memory.

// Keeps the range out of swap where the system allows it. Returns false when it
// does not.
bool memory_lock(void* data, std::size_t n);
// Returns the bytes of stack that calls made from here may still take before the
// stack size limit (RLIMIT_STACK) stops the process with SIGSEGV, erring on the
// small side; SIZE_MAX when the stack has no limit. MUST be called on the main
// thread, whose stack the limit is for.
std::size_t stack_room();

// ---------------------------------------------------------------------------
// Threads, for the passes' writer and workers. They share the process's memory
// and take no signal: the main thread alone notes the signals that end the run.

// Returns the CPUs this process may run on (its affinity mask where the system
// tells it, else the CPUs online), at least 1.
int cpus_usable();

struct Thread {
  std::uint64_t id = 0;
};
// Runs body(arg) on a new thread whose stack is the caller's memory, stack_bytes at
// stack, which MUST be 16-byte aligned. Returns false, with nothing run, when the
// thread could not be started.
bool thread_start(Thread& thread, void (*body)(void*), void* arg, void* stack,
                  std::size_t stack_bytes);
// Waits until the thread has returned from body; its stack is the caller's again.
void thread_join(Thread& thread);

// One lock, and gate_conditions conditions that threads wait on under it.
constexpr int gate_conditions = 16;
void gate_lock();
void gate_unlock();
// With the lock held: releases it, sleeps until the condition is woken (or for no
// reason: callers test what they wait for again), and takes the lock again.
void gate_wait(int condition);  // 0 <= condition < gate_conditions
// Wakes every thread that waits on the condition.
void gate_wake(int condition);  // 0 <= condition < gate_conditions

// ---------------------------------------------------------------------------
// Interrupts and process exit.

// Installs the handlers, once, at start-up:
// - every catchable signal whose default action ends the process and that comes
//   from outside (HUP, INT, QUIT, TERM, USR1, USR2, ALRM, VTALRM, PROF, XCPU, IO,
//   PWR, STKFLT and the real-time ones) is only noted: it wakes a console read, and
//   any read, write or open that waits (a FIFO, a pipe, a terminal) gives up
//   within about 10 ms and fails, also one that began to wait just after the
//   signal was noted, and whatever was ignored at start;
// - SEGV, BUS, FPE, ILL, ABRT, TRAP and SYS keep their defaults;
// - SIGTSTP, SIGTTIN and SIGTTOU stop the process as by default, with the terminal
//   given back during a console read (see the console above);
// - SIGXFSZ and SIGPIPE are ignored, so that such writes fail;
// - a signal that was ignored when the program started stays ignored.
void interrupts_install();
// Returns the signal noted since start-up, 0 when none.
int interrupt_pending();
// While held, the signals that end the run are blocked: they wait, and are noted
// when the hold is released; no wait is cut short for one noted before the hold
// either. Only SIGKILL and SIGSTOP cannot be held.
void interrupts_hold(bool hold);

// Flushes the message stream, restores the terminal, flushes and closes every
// stream still open (as stdio does at exit), wipes the standard input buffer, the
// message buffer and every stream buffer, and ends the process with the status.
[[noreturn]] void process_exit(int status);

}  // namespace platform
