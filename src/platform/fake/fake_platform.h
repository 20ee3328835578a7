// Control of the fake platform, for unit tests. The fake implements every call of
// platform/platform.h without a terminal, a clock or a disk:
// - keystrokes and standard input are one scripted byte stream (as when standard
//   input is not a terminal), unless set_terminal(true) makes it behave as a
//   terminal: then bytes given with type_ahead() are "waiting" for
//   console_key_waiting until read;
// - console output and the message stream are captured as strings;
// - the process clock follows a script or a settable value;
// - files live in memory, with permissions, a log of what was done to them, and
//   injected faults;
// - process_exit records the status and jumps back into the test (FAKE_RUN);
// - what it only records (the output, the file log, the clock's readings ...) is
//   plain data that tests read: fake::seen.
//
// Both implementations keep the promises of platform.h that the contract test
// (tests/platform/platform_contract_test.cpp) checks. Where the fake differs from
// the real layer, on purpose:
// - it has no buffers: a write reaches the file (and stream_size) at once, and a
//   failing write fails when it is made rather than at the flush; the message
//   stream takes or refuses each write at once;
// - a non-regular entry is a null device: writes vanish (or fail, with
//   fail_writes_beyond), reads find the end at once, where a real FIFO or device
//   may give bytes;
// - console_put output stays apart from the message stream also when there is no
//   terminal (the real layer then appends it to the message stream);
// - permissions are the entry's Perm, the same for every user (the real layer asks
//   for the real user, and root passes every test);
// - the clock stands still unless set or scripted, and clock_poll_pause does not
//   pause; system_random gives the bytes set (0x5a until set);
// - stream_reserve answers what reserve_answer says; interrupts_install does
//   nothing (interrupts come from interrupt_after_reads and raise_interrupt);
// - stream_keep_clone keeps a copy of the data (whatever the file system), and
//   stream_sized is true for every regular file that was not empty (no blocks);
// - stack_room answers what set_stack_room says, not the real stack's room;
// - process_exit closes no stream (see FAKE_RUN below);
// - files live in memory, so a position far beyond the data costs that memory;
// - interrupts_hold only records the hold (seen.interrupts_held).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace fake {

// Everything back to empty: no input, no output, clock 0, no files, no faults.
void reset();

// ---- console and standard input
void set_input(std::string_view bytes);       // replaces what is left to read
void add_input(std::string_view bytes);       // appended
void set_terminal(bool is_terminal);          // default false
void set_message_terminal(bool is_terminal);  // msg_is_terminal; default false
// What msg_terminal_size answers while the message stream is a terminal (a size
// of 0 x 0 until set). A script gives each call the next size, the last one
// repeating: a terminal resized between two calls.
void set_message_terminal_size(int rows, int columns);
void script_message_terminal_sizes(std::vector<platform::TerminalSize> sizes);
// What msg_status_columns answers: 0 (the default) when no status line may be drawn
// (no terminal, a dumb one, or in the background: an erase then writes nothing).
// The message stream holds the status line's bytes as the real layer writes them:
// "\r", the text, "\x1b[K"; "\r\x1b[K" to erase.
void set_status_columns(int columns);
// Terminal only: bytes already waiting. They come before the input not yet typed
// ahead (after bytes typed ahead earlier) and stop "waiting" once read.
void type_ahead(std::string_view bytes);
// Empties seen.console_output and seen.message_output.
void clear_output();
// After this many more console reads (bytes or lines), the next one reports an
// interrupt: it returns -1 (or 0 for a line) and interrupt_pending() gives the signal.
void interrupt_after_reads(int reads, int signal_number);
void raise_interrupt(int signal_number);  // noted at once
// Once an interrupt is noted, as on the real layer, every later console read
// returns at once (-1, or 0 for a line) and console_key_waiting is false, until reset.
// Makes the message stream fail from now on (writes return false).
void fail_message_stream();

// ---- clocks and random
void set_clock(std::uint32_t centis);  // clock_centis returns this until changed
// Each clock_centis call takes the next value; the last one repeats.
void script_clock(std::vector<std::uint32_t> readings);
// A clock that moves at every reading: start, start + step, start + 2 * step ...
// without end, so that no entropy sample ever waits out its poll limit.
void moving_clock(std::uint32_t step, std::uint32_t start = 0);
void set_calendar(std::uint32_t seconds);
// What system_random gives: these bytes, repeated to the length asked (16 bytes
// of 0x5a until set); after fail_system_random it fails, until reset.
void set_system_random(std::string_view bytes);
void fail_system_random();

// ---- files
enum class Perm { none, read, write, read_write };
struct FileEntry {
  std::string data;
  Perm perm = Perm::read_write;
  bool regular = true;  // false: a device such as /dev/null (writes vanish)
  bool directory = false;
  bool standard = false;      // opened by its name, a stream is standard (stream_is_standard)
  std::uint32_t mode = 0644;  // permission bits; a file a stream creates gets its own
  int shared_locks = 0;       // locks held on it (by streams, or by hold_lock)
  bool exclusive_lock = false;
};
void put_file(const std::string& name, std::string data, Perm perm = Perm::read_write,
              bool regular = true);
void put_directory(const std::string& name);
bool file_exists(const std::string& name);
std::string file_data(const std::string& name);    // empty when absent
std::uint32_t file_mode(const std::string& name);  // 0 when absent
void set_file_mode(const std::string& name, std::uint32_t mode);
// A file that a stream creates gets its permission bits less this (022 until set).
void set_umask(std::uint32_t mask);
// Two names for one file (a link): both see the same entry.
void link_file(const std::string& existing, const std::string& alias);
// The file takes the new name; whatever had that name loses it.
void rename_file(const std::string& from, const std::string& to);
// Streams opened by this name are standard (the real layer reads descriptor 0 or
// writes descriptor 1 for such names); unlike the real layer, they read and write
// the file's data, and stream_remove never cuts them back.
void mark_standard(const std::string& name);
// The name leads to a standard stream that was closed when the program started
// (the real layer keeps its number busy with /dev/null and remembers): from now on
// every file-system call answers for it as for a name that leads nowhere, and no
// open makes a file of that name.
void mark_closed_at_start(const std::string& name);
// Streams of this name lose sight of this many of the bytes they write, as the
// real layer does with writes to a shared standard output that cannot be told
// apart from another writer's: stream_written_traced is false for them, and
// stream_written_extent counts those bytes less (a rub-out overwrites the rest).
void lose_sight_of(const std::string& name, std::int64_t bytes);
// A lock of another run on the file, until reset.
void hold_lock(const std::string& name, bool exclusive);

// One step done to a file (seen.file_log).
struct Event {
  enum Kind {
    open,
    open_failed,
    write,
    seek,
    flush,
    sync,
    close,
    remove,
    reserve,
    lock,       // data "shared" or "exclusive"; offset 1 when taken, 0 when refused
    truncate,   // stream_truncate cut the file
    overwrite,  // stream_overwrite_begin: a rub-out pass starts at offset
    clone,      // data "keep", "back", "name" (name: the clone's new name) or "drop"
    cut         // stream_cut_to: the file cut to offset bytes
  } kind;
  std::string name;
  std::string data;         // for write: the bytes written; for open: the mode ("rb", "wb",
                            // "rb+", "overwrite", "create")
  std::int64_t offset = 0;  // for write and seek: where; for reserve: the total size
};

// What the fake saw, since reset (which empties it).
struct Record {
  // Everything console_put wrote, terminal or not (the real layer sends it to the
  // standard error stream when there is no terminal; here it stays apart).
  std::string console_output;
  std::string message_output;             // everything that reached the message stream
  std::vector<std::string> status_drawn;  // every status text drawn, in order
  bool status_shown = false;              // drawn and not erased since
  int keys_sessions_open = 0;             // console_keys_begin minus console_keys_end
  bool interrupts_held = false;           // interrupts_hold's state (no signal is blocked)
  std::uint64_t clock_reads = 0;          // calls of clock_centis
  std::uint16_t random_seed_used = 0;     // the last seed given to random_seed
  std::vector<int> random_values_drawn;   // every value random_next returned
  int system_random_calls = 0;
  std::vector<Event> file_log;  // what was done to files, in order
  int last_exit_status = -1;    // the status of the last process_exit
};
extern const Record& seen;

// Faults. A write that would take the file past limit bytes writes up to it and
// fails, and every later write to that file fails (stream_write_at and
// stream_cut_to too, as on a disk that takes no more writes). With for_good false
// only that write fails: later ones go through, as when another program freed
// room meanwhile (the stream that failed stays failed).
void fail_writes_beyond(const std::string& name, std::int64_t limit, bool for_good = true);
// As a file size limit (RLIMIT_FSIZE) does, for every file: a write that would
// take a file past limit bytes writes up to it and fails (the stream has failed
// from then on, as after any failed write); writes within it go on succeeding.
// -1 (until set): no limit.
void set_file_size_limit(std::int64_t limit);
// Reads of name past offset limit fail: they return what lies before it and the
// stream reports a read error.
void fail_reads_beyond(const std::string& name, std::int64_t limit);
// The nth open (1 = the next one) of name fails.
void fail_open(const std::string& name, int nth);
// Every close of name fails (the stream then stays open, as on the real layer).
void fail_close(const std::string& name);
// The nth stream_overwrite_begin (1 = the next one) on a stream of name fails.
void fail_overwrite(const std::string& name, int nth);
// The nth flush (1 = the next one) of name fails, as when the buffered data could
// not be written, and that stream fails from then on (its writes, flushes and
// close). The writes before it have reached the file all the same: the fake has
// no buffers.
void fail_flush(const std::string& name, int nth);
void reserve_answer(platform::Reserve answer);  // what stream_reserve says (default done)
// Whether stream_keep_clone works (it does until set): the clone is a copy of the
// data in memory, put back whole.
void set_clones(bool work);
void fail_clone_back();  // stream_put_clone_back fails from now on, changing nothing
// Once a read of name has got to offset (or beyond), change is made to the file's
// data, once, as another program would change it meanwhile.
void change_when_read(const std::string& name, std::int64_t offset,
                      std::function<void(std::string&)> change);
// What stream_room answers from now on: blocks of block bytes, available bytes
// free, copy on write or not; the file's allocation is its size rounded up to
// blocks (the fake has no holes). Until set, stream_room can tell nothing (false).
void set_room(std::int64_t block, std::int64_t available, bool copy_on_write);
void set_memory_lock(bool works);
// What stack_room answers (SIZE_MAX, no limit, until set).
void set_stack_room(std::size_t bytes);
// Streams opened and not yet closed (reset closes every stream without a log entry).
int streams_open();
// Forgets every stream handle ever given out (they become invalid), which reset
// keeps. For harnesses that run millions of times in one process (the fuzz
// targets), where the kept handles would grow without end.
void release_streams();

// ---- threads
// Threads are real (the same as the POSIX layer's), so that the passes' threads
// run under the tests and ThreadSanitizer; only the CPU count is the fake's.
void set_cpus(int cpus);  // what cpus_usable answers (1 until set)

// ---- process exit
// process_exit(status) stores the status, pops the innermost exit point and
// longjmps to it (FAKE_RUN); outside any exit point it aborts the test binary.
// FAKE_RUN(statement) runs it and yields the exit status, or -1 when the
// statement returned without exiting. The jump skips destructors of the frames it
// leaves: keep objects that own memory outside the statement.
// Unlike the real layer, process_exit here closes no stream and logs nothing, so
// the file log ends with what the code under test did; streams_open() shows what
// the real layer would still flush and close at exit.
std::jmp_buf* push_exit_point();
void pop_exit_point();
int run_until_exit(const std::function<void()>& body);

}  // namespace fake

#define FAKE_RUN(statement) ::fake::run_until_exit([&] { statement; })
