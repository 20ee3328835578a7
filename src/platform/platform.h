// The one door to the operating system: console, message stream, clocks, random
// numbers, files, buffered streams, signals and process exit.
//
// Two implementations stand behind this header and are chosen at link time:
// posix/ (the real thing: termios, read/write, open, fallocate, sigaction) and
// fake/ (scripted keystrokes, captured output, a settable clock, an in-memory file
// system with a log and injected faults; see fake/fake_platform.h). The code above
// this layer holds the logic; both implementations hold as little as they can.
//
// Conventions: sizes are std::size_t, file offsets and positions std::int64_t
// (files over 4 GiB work everywhere). Nothing here throws or ends the run, except
// process_exit.
//
// Descriptors 0, 1 and 2 that are closed when the program starts are pointed at
// /dev/null before anything runs, so that no file opened later takes their place
// (messages would land in the output file, keystrokes come from the input). Their
// names still lead nowhere: /dev/stdout, /dev/fd/1, /proc/self/fd/1 and symbolic
// links that end at one are, to every file-system call and stream_open here, a
// name that does not exist, as they would be without the stand-in; so are the
// names of the descriptors this layer opens for itself. /dev/null by its own
// name is the device as always. Core
// dumps are switched off before anything runs too (a zero core size limit, and
// the process marked not dumpable where the system can), so that no core file
// can hold a secret.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Message stream: the standard error stream, which carries every message,
// prompt, bell, pager prompt and the plaintext shown on the screen.
//
// Bytes are collected in a buffer and reach the stream when the buffer fills, on
// msg_flush, after every msg_printf, before any console read or console output,
// and on process_exit. So what the user sees, and its order, is what unbuffered
// output would show, without a system call per byte. Flushed bytes are wiped from
// the buffer (it may have held plaintext).

// Appends n bytes. Returns false when the stream has failed (a flush could not
// write); a failed stream stays failed.
bool msg_write(const void* data, std::size_t n);
bool msg_putc(int c);
// Formats like printf, appends and flushes. Returns false when the stream failed.
bool msg_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool msg_vprintf(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));
bool msg_flush();
// The message stream is a terminal (standard error, asked of the descriptor).
bool msg_is_terminal();
// The size of the terminal on the message stream, as it reports it now
// (TIOCGWINSZ on standard error's descriptor): rows and columns, each 0 where it
// does not know. Both 0 when the message stream is not a terminal.
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
TerminalSize msg_terminal_size();

// The status line: one transient line on the message stream's terminal, on the
// cursor's row, for the progress of a long pass. Only ever drawn when the message
// stream is a terminal, TERM is neither unset, empty nor "dumb", and the process
// is in the foreground of that terminal, which is asked at every call (a job moved to
// the background draws nothing, and is never stopped by a write it did not
// need). It is erased before anything else reaches the message stream or the
// console (a message, a prompt, an echo, a console read) and at process_exit,
// so that the screen reads afterwards as if it had never been there. Erased in
// the background, nothing is written: the line where the cursor is then is the
// shell's.
//
// The columns a status line may take now: one less than the terminal's width, so
// that it never wraps; 0 when none may be drawn.
int msg_status_columns();
// Draws text (printable ASCII) as the status line, in place of the one shown.
// Nothing is drawn when no status line may be drawn now, or when text is longer
// than msg_status_columns(); an empty text erases.
void msg_status(const char* text, std::size_t n);
// Erases the status line, when one is shown.
void msg_status_clear();

// ---------------------------------------------------------------------------
// Console. Keystrokes come from standard input. When it is a terminal, keystrokes
// are read in non-canonical, no-echo mode between console_keys_begin and
// console_keys_end (which restore the settings exactly; so do process_exit and an
// interrupt). When it is not a terminal, keystrokes are its bytes, read through
// the same buffer as stdin_read_line, so no byte is lost or read twice.
//
// Every console read on a terminal first flushes the message stream; on other
// input it is flushed before the read has to wait for more bytes. A read
// interrupted by a signal that ends the run (see interrupts_install) returns -1
// with interrupt_pending() true and the terminal restored; the caller decides
// what follows. Once an interrupt is noted, every later console read returns at
// once in the same way (nothing blocks while the run winds down) and
// console_key_waiting is false. Job control (Ctrl-Z, then fg) during a read
// gives the user's settings back while stopped and sets the keystroke mode
// again, before the next key, once continued; what was typed stays typed.

void console_keys_begin();
void console_keys_end();
// Next keystroke byte, 0..255; -1 at end of input, on a read error, or when
// interrupted. Never hangs on closed input.
int console_read_byte();
// The next keystroke byte without taking it: waits up to wait_ms on a terminal
// (a byte that follows an escape within that time belongs to the same key); reads
// ahead as needed otherwise. -1 when nothing comes.
int console_peek_byte(int wait_ms);
// True when a keystroke is waiting right now (typed ahead). Always false when
// standard input is not a terminal: nothing there is ever "typed ahead".
bool console_key_waiting();
// Writes one character straight to the console: the terminal on standard input
// when there is one (the message stream is flushed first, so that the order of
// everything shown is kept), else the message stream, in order with the rest.
void console_put(int c);
// Reads one line from standard input into buffer (capacity bytes, >= 2): at most
// capacity - 1 bytes, stopping after a line feed, which is stored; a NUL follows
// what was stored. Returns the number of bytes stored; 0 at end of input, on a
// read error or when interrupted (the buffer then holds an empty string).
// On a terminal this is the terminal's own line input, with its echo.
int stdin_read_line(char* buffer, int capacity);

// ---------------------------------------------------------------------------
// Clocks and the seeded generator.

// Hundredths of a second on the monotonic clock since the program started (not
// CPU time), as a 32-bit count. It moves in steps of 10 ms.
std::uint32_t clock_centis();
// Calendar time in whole seconds, as a 32-bit count.
std::uint32_t calendar_seconds();
// A short pause between two polls of clock_centis (tens of microseconds), so that
// a bounded number of polls outlasts a clock step. The fake does not pause.
void clock_poll_pause();
void random_seed(std::uint16_t seed);
int random_next();  // 0..32767
// Fills n bytes (at most 256) from the operating system's random source. False
// when the source cannot give them all; the bytes are then unspecified.
bool system_random(void* data, std::size_t n);

// ---------------------------------------------------------------------------
// File system.

enum class Access { exists, writable, readable, read_write };
// Access test for the real user: exists, may be written, may be read, both.
bool file_access(const char* name, Access how);
// Both names exist and are the same file (same device and inode, links followed).
bool file_same(const char* first, const char* second);
// The name exists and is a regular file (links followed).
bool file_is_regular(const char* name);
// The name leads to a directory (links followed).
bool file_is_directory(const char* name);
// Removes the name. Returns false on failure.
bool file_remove(const char* name);

// ---------------------------------------------------------------------------
// Buffered binary streams, in the manner of stdio with 64-bit positions.
//
// A Stream handle stays valid until process exit, also after stream_close, so
// that its last position can still be read. (The POSIX layer keeps 8 streams;
// only after 8 opens is a closed one reused, the one opened longest ago, and at
// most 8 can be open at once.) Reads and writes of a large count go
// straight to the file without passing through the buffer. As with stdio update
// streams, a change from writing to reading or back should go through stream_seek;
// both implementations also get it right without one (the POSIX one flushes the
// writes, or gives the read-ahead back to the file, before turning).

struct Stream;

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

// nullptr when the file cannot be opened in that mode. A file that write or create
// makes gets the permission bits given, less the umask; an existing file keeps its own.
//
// Standard input and output by name. A read names standard input itself when the
// name leads to the very file of descriptor 0 and either that file is not a regular
// file (a pipe, FIFO, socket, terminal or device: one stream of bytes) or the name
// is a descriptor's own name (/dev/stdin, /dev/fd/N, /proc/self/fd/N) and that
// descriptor shares descriptor 0's open file description. The stream then reads
// through descriptor 0, first what the console has read ahead of the dialogue's
// lines, so that no byte is lost or read twice. Likewise write and create name
// standard output itself (descriptor 1): written through it, never truncated,
// never seeked, its name never removed. Such a stream is standard
// (stream_is_standard); the descriptor stays open after stream_close.
Stream* stream_open(const char* name, StreamMode mode, std::uint32_t permissions = 0666);
// The permission bits of the open file (07777 at most).
std::uint32_t stream_permissions(const Stream* stream);
// Both streams are open on the same file (same device and inode).
bool stream_same_file(const Stream* first, const Stream* second);
// Takes an advisory lock on the open file, shared (readers) or exclusive (a
// writer), without waiting: false only when another holds a lock that conflicts,
// which binds only programs that lock too. Held until the stream is closed. Only
// regular files are locked: for anything else, or where the file system keeps no
// locks, it answers true with no lock taken. A standard stream is locked through a
// description of its own, so that no lock outlives the run in the shell's
// description; where none can be had it goes unlocked.
bool stream_lock(Stream* stream, bool exclusive);
// Cuts a regular file opened by name to 0 bytes; anything else (a device, a FIFO, a
// standard stream) is left as it is. False when the cut failed.
bool stream_truncate(Stream* stream);
// The stream reads descriptor 0 or writes descriptor 1 (see stream_open).
bool stream_is_standard(const Stream* stream);
// Reads up to n bytes; fewer only at the end of the file or on an error. Returns
// the count read; stream_read_failed tells an error from the end afterwards.
std::size_t stream_read(Stream* stream, void* data, std::size_t n);
// The regular file behind the stream no longer has a name (answered as of the
// close once closed): nothing reachable by its old name is this file any more.
bool stream_unlinked(const Stream* stream);
// A read of this stream failed (an I/O error rather than the end of the file).
bool stream_read_failed(const Stream* stream);
// Writes n bytes (into the buffer, or straight through when large). Returns the
// count accepted; fewer when a write to the file failed, and the stream is failed
// from then on (later writes accept nothing; flush and close report false).
std::size_t stream_write(Stream* stream, const void* data, std::size_t n);
// Current position: bytes read or written so far from the start, bytes still
// waiting in the buffer included.
std::int64_t stream_tell(const Stream* stream);
// Flushes pending writes and moves to offset from the start. False on failure.
bool stream_seek(Stream* stream, std::int64_t offset);
// Writes what the buffer holds. False when it could not all be written.
bool stream_flush(Stream* stream);
// Flushes and fsyncs. False on failure.
bool stream_sync(Stream* stream);
// Flushes and closes; false when the flush or the close failed, or an earlier
// write of this stream failed, or the file lost its last name meanwhile (other than
// by stream_remove), so that lost data is never reported as written. A stream so
// reported stays open, its descriptor kept, so that its file can still be rubbed out
// through it; closed again, it is closed for good (and false again: the loss
// stands). Closing a closed stream
// does nothing and returns true. The buffer is wiped.
bool stream_close(Stream* stream);
// The file was a regular file (not a device, FIFO, socket or terminal) when it
// was opened; still answered after stream_close.
bool stream_is_regular(const Stream* stream);
// Size of the open file in bytes (-1 when unknown).
std::int64_t stream_size(const Stream* stream);

// The rub-out, through the stream's own descriptor (never by name, which someone
// may have pointed elsewhere meanwhile).
//
// How many bytes hold what the stream wrote: from where it began, its position
// (bytes still in its buffer included), but not past the end of the file, since
// what never reached the file is not on it. A standard stream into a regular file
// shares it with whoever else writes there (the shell, another job, messages sent
// there with 2>&1), so its bytes may lie in several pieces with others' between
// them: it remembers where each of its writes landed (a piece for each stretch
// that another writer's bytes interrupt, merged where pieces touch, up to a few
// hundred) and counts the bytes of those pieces still in the file.
std::int64_t stream_written_extent(const Stream* stream);
// Every byte the stream wrote is in what stream_written_extent counts. False when a
// standard stream lost sight of some: a write whose landing could not be told
// apart from another writer's bytes, or a piece more than it keeps.
bool stream_written_traced(const Stream* stream);
// Starts one overwriting pass: what the buffer holds unwritten is dropped (wiped),
// an earlier failed write is forgotten, and the following writes go to where the
// stream began, in place: from offset 0, or over a standard stream's pieces in
// turn, never a byte between or past them. False, with nothing changed, when the
// stream is closed, is not a regular file, or cannot be written in place (a
// standard stream without a piece, or without a description that does not append).
// Writes, stream_flush and stream_sync then report as always.
bool stream_overwrite_begin(Stream* stream);
// Takes the stream's bytes away from the file system: the name is removed when it
// still leads to the stream's open file (another file at that name is left alone);
// a standard stream whose last piece ends its regular file has it cut off again
// (and descriptor 1 put back where it began, when nobody moved it meanwhile).
// Nothing else is touched: a device, FIFO, pipe, socket or terminal, a closed
// stream, a standard stream's other pieces. What the buffer holds is dropped.
// True when something was taken away; a file so unlinked is no loss at close.
bool stream_remove(Stream* stream, const char* name);

enum class Reserve { done, unsupported, no_room };
// Reserves disk space so that the file can grow to total_size bytes without
// running out of room, without changing its size (fallocate, FALLOC_FL_KEEP_SIZE).
// Also answers no_room when the file size limit (RLIMIT_FSIZE) is below total_size.
// unsupported where the system or the file system has no such call (ext2, ext3).
// On a file system that copies on write, done covers the growth only: overwriting
// the bytes already there takes new blocks all the same (see stream_room).
Reserve stream_reserve(Stream* stream, std::int64_t total_size);

// What the file system behind an open stream says about room for writing it.
struct Room {
  std::int64_t block_bytes = 0;      // the unit of allocation (> 0)
  std::int64_t available_bytes = 0;  // free for an unprivileged user (fstatvfs f_bavail)
  std::int64_t allocated_bytes = 0;  // allocated to the file now; less than its size
                                     // rounded up to blocks when it has holes
  // Overwriting a block of this file may take a new one. False only where the
  // file system is known to overwrite in place (ext2/3/4, tmpfs, FAT, exFAT, and
  // XFS while no block of the file is shared with another); an overlay is asked
  // of its upper layer. True for btrfs, bcachefs and ZFS, for a file whose blocks
  // are shared, and for every file system that cannot be told (FUSE, NFS, SMB, one
  // not known, a build without the Linux-only calls).
  bool copy_on_write = true;
};
// Fills room; false when nothing can be told (a closed stream, fstatvfs failing).
bool stream_room(const Stream* stream, Room* room);

// The way back of an encryption in place. These work through the stream's own
// descriptor and ignore an earlier failed write of the stream, so that a file
// whose pass failed can still be put back.
//
// Keeps a clone of the regular file's bytes as they are now: an unnamed file
// (O_TMPFILE) in the directory that holds name, sharing the file's blocks
// (FICLONE), so that no data is copied and nothing is left behind: the clone goes
// with stream_drop_clone or the end of the process. False where the file system
// cannot clone, the directory cannot take such a file (no write access to it) or
// lies on another file system, and in a build without the Linux-only calls.
bool stream_keep_clone(Stream* stream, const char* name);
// Makes the file's bytes the clone's again: cuts the file to the clone's size
// first (a clone whose end is not on a block boundary may only end at the end of
// the file), then clones the clone over it. False when that failed; the file is
// then as the pass left it but perhaps cut to the clone's size, or, where the
// file system gave up half way, partly put back.
bool stream_put_clone_back(Stream* stream);
// Gives the clone a name (it is made in the file's directory): false when it
// cannot (the name is taken, the file system refuses). Only for a clone that could
// not be put back, so that the bytes as they were are not lost with the process.
bool stream_name_clone(Stream* stream, const char* name);
// Lets the clone go (nothing when there is none).
void stream_drop_clone(Stream* stream);
// Reads up to n bytes from offset at, straight from the file: the buffer and the
// position are left as they are. Returns the count read (fewer at the end of the
// file or on an error).
std::size_t stream_read_at(Stream* stream, void* data, std::size_t n, std::int64_t at);
// Writes n bytes at offset at, straight to the file, in place: the buffer and the
// position are left as they are. Returns the count written.
std::size_t stream_write_at(Stream* stream, const void* data, std::size_t n, std::int64_t at);
// Cuts the regular file behind the stream to size bytes (or makes it that long).
// False when it could not.
bool stream_cut_to(Stream* stream, std::int64_t size);
// The end of the furthest byte that the stream's writes have put in its file:
// what waits in its buffer does not count, and a write that failed part way counts
// with the bytes the system took.
std::int64_t stream_reached(const Stream* stream);

// A file changed by another program while it was read.
//
// The size the file had when the stream was opened (-1 when unknown).
std::int64_t stream_size_at_open(const Stream* stream);
// The size of the file tells how many bytes reading it gives: a regular file that
// was not empty when it was opened and had blocks then. (/proc reports 0 for its
// files, /sys a page for files that hold none, and both give what they give.)
bool stream_sized(const Stream* stream);
// Where the stream's reads have got to in its file: the offset just past the last
// byte read (for standard input, the offset of descriptor 0, which need not have
// started at 0). -1 when unknown.
std::int64_t stream_read_end(const Stream* stream);

// ---------------------------------------------------------------------------
// Memory.

// Keeps the range out of swap where the system allows it; false when it does not.
bool memory_lock(void* data, std::size_t n);
// Bytes of stack that calls made from here may still take before the stack size
// limit (RLIMIT_STACK) stops the process with SIGSEGV: the limit less the stack in
// use from its top down to the caller. Errs on the small side: the top is known as
// far as the program can see it (its environment, and on Linux its path, lie
// there). SIZE_MAX when the stack has no limit. Asked of the main thread, whose
// stack the limit is for.
std::size_t stack_room();

// ---------------------------------------------------------------------------
// Threads, for the passes' writer and workers. They share the process's memory;
// they take no signal (every signal is blocked in them, so the main thread alone
// takes SIGINT, SIGTERM and SIGHUP and notes them as before).

// CPUs this process may run on (its affinity mask where the system tells it, else
// the CPUs online); at least 1.
int cpus_usable();

struct Thread {
  std::uint64_t id = 0;
};
// Runs body(arg) on a new thread whose stack is the caller's memory (stack_bytes
// at stack, 16-byte aligned), so that the caller can wipe it after the join. False
// when the thread could not be started (nothing runs then).
bool thread_start(Thread& thread, void (*body)(void*), void* arg, void* stack,
                  std::size_t stack_bytes);
// Waits until the thread has returned from body. Its stack is the caller's again.
void thread_join(Thread& thread);

// One lock, and gate_conditions conditions that threads wait on under it.
constexpr int gate_conditions = 16;
void gate_lock();
void gate_unlock();
// With the lock held: releases it, sleeps until the condition is woken (or for no
// reason: callers test what they wait for again), and takes the lock again.
void gate_wait(int condition);
// Wakes every thread that waits on the condition.
void gate_wake(int condition);

// ---------------------------------------------------------------------------
// Interrupts and process exit.

// Installs the handlers, once, at start-up. Every catchable signal whose default
// action ends the process and that comes from outside (HUP, INT, QUIT, TERM,
// USR1, USR2, ALRM, VTALRM, PROF, XCPU, IO, PWR, STKFLT and the real-time ones) is
// only noted: it wakes a console read, and any read, write or open that waits
// (a FIFO, a pipe, a terminal) gives up within about 10 ms and fails, so that
// the caller ends the run; also one that began to wait just after the signal was
// noted, and whatever was ignored at start (a timer keeps cutting waits short). SEGV, BUS, FPE,
// ILL, ABRT, TRAP and SYS keep their defaults. SIGTSTP, SIGTTIN and SIGTTOU stop the process as by
// default, with the terminal given back during a console read (see above). SIGXFSZ and SIGPIPE are
// ignored, so that such writes fail instead of killing the run. A signal that
// was ignored when the program started (nohup, a background job) stays ignored.
void interrupts_install();
// The signal noted since start-up, 0 when none.
int interrupt_pending();
// While held, the signals that end the run are blocked: they wait, and are
// noted when the hold is released; a wait is not cut short for one noted
// before the hold either. For what must not stop half done: the in-place pass,
// the fatal exit. Only SIGKILL and SIGSTOP cannot be held.
void interrupts_hold(bool hold);

// Flushes the message stream, restores the terminal, flushes and closes every
// stream still open (as stdio does at exit), wipes the standard input buffer, the
// message buffer and every stream buffer, and ends the process with the status.
[[noreturn]] void process_exit(int status);

}  // namespace platform
