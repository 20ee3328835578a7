// The fake platform: every call of platform.h against in-memory state that tests
// control through fake_platform.h. It keeps the observable rules of the real layer
// (stdio-like positions, one position for update streams, end of input as -1, an
// interrupt that stays noted) and leaves out what only costs time (buffers, pauses).
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/platform.h"

namespace fake {

int cpus = 1;  // what cpus_usable answers
namespace {

// ---- state

struct ConsoleState {
  std::string input;        // what is left to read, front first
  std::size_t waiting = 0;  // leading bytes of input that were typed ahead
  bool terminal = false;
  // While set, msg_write and msg_flush report failure and msg_status_columns answers 0.
  bool messages_failed = false;
  bool messages_terminal = false;
  // What msg_terminal_size answers on a terminal: each call the next, the last
  // repeating; no size until set.
  std::vector<platform::TerminalSize> sizes;
  std::size_t sizes_next = 0;
  int status_columns = 0;        // what msg_status_columns answers
  int interrupt_countdown = -1;  // reads left before the injected interrupt; -1 none
  int interrupt_signal = 0;
  // The signal noted, 0 for none. Reading it does not clear it; it stays until raise_interrupt or
  // reset changes it.
  int pending = 0;
};

// A script that is not empty takes precedence over value and step in clock_centis.
struct ClockState {
  std::uint32_t value = 0;
  std::vector<std::uint32_t> script;
  std::size_t script_next = 0;
  std::uint32_t step = 0;  // of a moving clock; 0 when it is not moving
  std::uint32_t calendar = 0;
  std::uint32_t lcg = 1;
  std::string system_random = std::string(16, '\x5a');  // repeated to the length asked
  bool system_random_fails = false;
};

// The file system and its injected faults. A file is an entry shared by its names and its open
// streams, so links, renames and removals only change the map of names. The faults are looked up
// by the name a stream was opened with.
struct FileState {
  std::map<std::string, std::shared_ptr<FileEntry>> names;
  std::set<std::string> closed_at_start;             // names of standard streams closed at start
  std::map<std::string, std::int64_t> out_of_sight;  // bytes written that a stream lost
  std::map<std::string, std::int64_t> write_limits;
  std::set<std::string> write_limits_once;          // only the write that crosses fails
  std::map<std::string, std::int64_t> read_limits;  // reads past this offset fail
  std::int64_t size_limit = -1;                     // as RLIMIT_FSIZE; -1 none
  std::set<std::string> writes_broken;              // files whose limit was reached
  std::map<std::string, int> open_failures;         // name -> opens left before the failing one
  std::set<std::string> close_failures;
  std::map<std::string, int> overwrite_failures;  // name -> begins left before the failing one
  std::uint32_t umask = 022;
  std::map<std::string, int> flush_failures;  // name -> flushes left before the failing one
  platform::Reserve reserve = platform::Reserve::done;
  bool clones = true;  // stream_keep_clone works
  bool clone_back_fails = false;
  // name -> (offset, change): once a read of name has got to offset, the change
  // is made to the file's data, as another program would.
  std::map<std::string, std::pair<std::int64_t, std::function<void(std::string&)>>> changes;
  bool room_known = false;
  platform::Room room;
  bool memory_lock_works = true;
  std::size_t stack_room = SIZE_MAX;
};

// A stack of jump targets, one for each run in progress; used is its height, and process_exit
// jumps to the top one.
struct ExitState {
  static constexpr int depth = 16;
  std::jmp_buf points[depth];
  int used = 0;
};

ConsoleState console_state;
ClockState clock_state;
FileState file_state;
ExitState exit_state;
Record record;

// What offset holds depends on the kind: the place of a write or seek, the size of a cut or
// reserve, and 1 or 0 for a lock granted or refused.
void log_event(Event::Kind kind, const std::string& name, std::string data = {},
               std::int64_t offset = 0) {
  record.file_log.push_back(Event{kind, name, std::move(data), offset});
}

// Takes the next input byte, -1 when the script is exhausted.
int take_byte() {
  if (console_state.input.empty()) return -1;
  const int c = static_cast<unsigned char>(console_state.input.front());
  console_state.input.erase(0, 1);
  // Keeps waiting equal to the typed-ahead bytes still at the front of input.
  if (console_state.waiting > 0) --console_state.waiting;
  return c;
}

// True when this console read is the one that reports the injected interrupt, or
// an interrupt is already noted (the real layer's self-pipe stays readable, so
// every later console read returns at once too).
bool read_interrupted() {
  // With a countdown of 2, two reads lower it to 0 and go through; the third finds 0, notes the
  // signal and is interrupted. Setting -1 makes it fire once.
  if (console_state.interrupt_countdown == 0) {
    console_state.interrupt_countdown = -1;
    console_state.pending = console_state.interrupt_signal;
  } else if (console_state.interrupt_countdown > 0) {
    --console_state.interrupt_countdown;
  }
  return console_state.pending != 0;
}

}  // namespace

// Tests see the record through this const reference and cannot change it.
const Record& seen = record;

}  // namespace fake

// The stream record of the fake. Handles live in a deque that only grows, so a
// handle stays valid for the whole test binary, as the real one does until exit.
struct platform::Stream {
  // The name given at open; the injected faults are looked up under it even after the file is
  // renamed.
  std::string name;
  std::shared_ptr<fake::FileEntry> entry;  // keeps an open file alive after removal
  platform::StreamMode mode = platform::StreamMode::read;
  std::int64_t position = 0;
  bool open = false;
  // A write was cut short or a flush failed. stream_write then takes nothing more until
  // stream_overwrite_begin clears this.
  bool failed = false;
  bool regular = false;
  bool read_error = false;
  // Worked out in stream_close, because stream_unlinked can no longer compare entries once the
  // stream has let its entry go.
  bool unlinked = false;
  bool removed = false;  // stream_remove took its name away
  bool standard = false;
  bool kept = false;  // a close reported a loss and left the stream open
  int lock = 0;       // 0 none, 1 shared, 2 exclusive
  bool has_clone = false;
  std::string clone;         // stream_keep_clone's copy of the data
  std::int64_t reached = 0;  // stream_reached
  // Taken after the open has emptied the file, so StreamMode::write gives 0 unless the file is a
  // standard one.
  std::int64_t size_at_open = -1;
};

namespace fake {
namespace {

std::deque<platform::Stream> streams;

bool can_read(Perm perm) { return perm == Perm::read || perm == Perm::read_write; }
bool can_write(Perm perm) { return perm == Perm::write || perm == Perm::read_write; }

// The text that stream_open logs as the data of its open and open_failed events.
const char* mode_text(platform::StreamMode mode) {
  switch (mode) {
    case platform::StreamMode::read: return "rb";
    case platform::StreamMode::write: return "wb";
    case platform::StreamMode::update: return "rb+";
    case platform::StreamMode::overwrite: return "overwrite";
    case platform::StreamMode::create: return "create";
  }
  return "?";
}

// Asked by stream_read only; stream_read_at reads in every mode.
bool reads_allowed(const platform::Stream* s) {
  return s->mode == platform::StreamMode::read || s->mode == platform::StreamMode::update;
}

}  // namespace

// ---- control

void reset() {
  // Back to the starting state. Old stream records stay in the deque but are closed and let go of
  // their entries, so a handle left from an earlier test is still a valid pointer to a closed
  // stream.
  console_state = ConsoleState{};
  clock_state = ClockState{};
  file_state = FileState{};
  for (platform::Stream& s : streams) {
    s.open = false;
    s.entry.reset();
  }
  record = Record{};  // the exit points are kept: they belong to the running FAKE_RUN frames
  cpus = 1;
}

void set_input(std::string_view bytes) {
  // Replaces the input, and none of the new bytes count as typed ahead; use type_ahead for those.
  console_state.input.assign(bytes);
  console_state.waiting = 0;
}
void add_input(std::string_view bytes) { console_state.input.append(bytes); }
void set_terminal(bool is_terminal) { console_state.terminal = is_terminal; }
void set_message_terminal(bool is_terminal) { console_state.messages_terminal = is_terminal; }
void set_message_terminal_size(int rows, int columns) {
  // A script of one size, which then repeats for every call.
  script_message_terminal_sizes({platform::TerminalSize{rows, columns}});
}
void script_message_terminal_sizes(std::vector<platform::TerminalSize> sizes) {
  console_state.sizes = std::move(sizes);
  console_state.sizes_next = 0;
}
void set_status_columns(int columns) { console_state.status_columns = columns; }
void type_ahead(std::string_view bytes) {
  // Typed ahead means typed before whatever the test scripts next: after the bytes
  // already waiting, before the rest.
  console_state.input.insert(console_state.waiting, bytes);
  // With "a" waiting before "xyz", typing ahead "b" gives "abxyz" and a waiting count of 2.
  console_state.waiting += bytes.size();
}
// Clears the collected text only: a status line still counts as shown, so the next write puts the
// erase sequence first.
void clear_output() {
  record.console_output.clear();
  record.message_output.clear();
}
void interrupt_after_reads(int reads, int signal_number) {
  // With 0 or less the very next console read is the interrupted one.
  console_state.interrupt_countdown = reads < 0 ? 0 : reads;
  console_state.interrupt_signal = signal_number;
}
// Notes the signal at once, without waiting for a read; 0 takes a noted one back.
void raise_interrupt(int signal_number) { console_state.pending = signal_number; }
void fail_message_stream() { console_state.messages_failed = true; }

// Also drops the script, which would otherwise win over the value, and stops a moving clock.
void set_clock(std::uint32_t centis) {
  clock_state.value = centis;
  clock_state.script.clear();
  clock_state.script_next = 0;
  clock_state.step = 0;
}
// An empty script falls back to the value last set, standing still.
void script_clock(std::vector<std::uint32_t> readings) {
  clock_state.script = std::move(readings);
  clock_state.script_next = 0;
  clock_state.step = 0;
}
void moving_clock(std::uint32_t step, std::uint32_t start) {
  // set_clock puts step back to 0, so the step has to be set after it.
  set_clock(start);
  clock_state.step = step;
}
void set_calendar(std::uint32_t seconds) { clock_state.calendar = seconds; }
// The bytes are repeated to the length asked; with none, system_random fails.
void set_system_random(std::string_view bytes) { clock_state.system_random.assign(bytes); }
void fail_system_random() { clock_state.system_random_fails = true; }

// Always makes a new entry, even for a name in use: a stream open on the old one keeps the old
// data, and so does any other name linked to it.
void put_file(const std::string& name, std::string data, Perm perm, bool regular) {
  auto entry = std::make_shared<FileEntry>();
  entry->data = std::move(data);
  entry->perm = perm;
  entry->regular = regular;
  file_state.names[name] = std::move(entry);
}
void put_directory(const std::string& name) {
  // Not regular, so the update and overwrite opens refuse it; the other modes test the directory
  // flag set next.
  put_file(name, {}, Perm::read_write, false);
  file_state.names[name]->directory = true;
}
bool file_exists(const std::string& name) { return file_state.names.count(name) != 0; }
// A missing file gives 0, which a file with no permission bits gives too.
std::uint32_t file_mode(const std::string& name) {
  auto it = file_state.names.find(name);
  return it == file_state.names.end() ? 0 : it->second->mode;
}
void set_file_mode(const std::string& name, std::uint32_t mode) {
  auto it = file_state.names.find(name);
  if (it != file_state.names.end()) it->second->mode = mode;
}
void set_umask(std::uint32_t mask) { file_state.umask = mask; }
void rename_file(const std::string& from, const std::string& to) {
  auto it = file_state.names.find(from);
  if (it == file_state.names.end()) return;
  // The pointer is copied first because the erase destroys the one in the map. Erasing before
  // assigning also lets a rename to the same name keep the file.
  auto entry = it->second;
  file_state.names.erase(it);
  file_state.names[to] = std::move(entry);
}
// A stream copies this flag when it is opened, so mark the file before the open. Such a file is
// not emptied by an open or stream_truncate, and stream_remove refuses it.
void mark_standard(const std::string& name) {
  auto it = file_state.names.find(name);
  if (it != file_state.names.end()) it->second->standard = true;
}
// stream_written_extent subtracts these bytes, and stream_written_traced turns false unless they
// are 0.
void lose_sight_of(const std::string& name, std::int64_t bytes) {
  file_state.out_of_sight[name] = bytes;
}
// The name then fails every open, and the queries that go through find_entry do not find it,
// whether or not a file was put there.
void mark_closed_at_start(const std::string& name) { file_state.closed_at_start.insert(name); }
// Holds a lock that belongs to no stream, so that a later stream_lock meets it: a shared one
// refuses only an exclusive request, an exclusive one refuses both kinds.
void hold_lock(const std::string& name, bool exclusive) {
  auto it = file_state.names.find(name);
  if (it == file_state.names.end()) return;
  if (exclusive) {
    it->second->exclusive_lock = true;
  } else {
    ++it->second->shared_locks;
  }
}
// Empty for a missing file as for an empty one; file_exists tells them apart.
std::string file_data(const std::string& name) {
  auto it = file_state.names.find(name);
  return it == file_state.names.end() ? std::string{} : it->second->data;
}
// Both names share one entry, as hard links do: a write through one shows under the other, and
// file_same holds for them.
void link_file(const std::string& existing, const std::string& alias) {
  auto it = file_state.names.find(existing);
  if (it != file_state.names.end()) file_state.names[alias] = it->second;
}

// The limit is an offset in the file. The write that crosses it is cut there; after that the file
// either takes no more writes (for_good) or has no limit any longer.
void fail_writes_beyond(const std::string& name, std::int64_t limit, bool for_good) {
  file_state.write_limits[name] = limit;
  if (for_good) {
    file_state.write_limits_once.erase(name);
  } else {
    file_state.write_limits_once.insert(name);
  }
}
// Holds for every regular file that stream_write writes. Unlike a limit by name it does not mark
// the file broken, so another stream can still write below it.
void set_file_size_limit(std::int64_t limit) { file_state.size_limit = limit; }
void fail_reads_beyond(const std::string& name, std::int64_t limit) {
  file_state.read_limits[name] = limit;
}
// Counts the opens of this name from now on: 1, or anything lower, fails the next one. The failure
// happens once.
void fail_open(const std::string& name, int nth) {
  file_state.open_failures[name] = nth < 1 ? 1 : nth;
}
// Stays in force for every later close of this name until reset, unlike the counted failures.
void fail_close(const std::string& name) { file_state.close_failures.insert(name); }
void fail_overwrite(const std::string& name, int nth) {
  file_state.overwrite_failures[name] = nth < 1 ? 1 : nth;
}
void fail_flush(const std::string& name, int nth) {
  file_state.flush_failures[name] = nth < 1 ? 1 : nth;
}
void reserve_answer(platform::Reserve answer) { file_state.reserve = answer; }
void set_clones(bool work) { file_state.clones = work; }
void fail_clone_back() { file_state.clone_back_fails = true; }
void change_when_read(const std::string& name, std::int64_t offset,
                      std::function<void(std::string&)> change) {
  file_state.changes[name] = {offset, std::move(change)};
}
// block must be above 0, since stream_room divides by it.
void set_room(std::int64_t block, std::int64_t available, bool copy_on_write) {
  file_state.room_known = true;
  file_state.room.block_bytes = block;
  file_state.room.available_bytes = available;
  file_state.room.copy_on_write = copy_on_write;
}
void set_memory_lock(bool works) { file_state.memory_lock_works = works; }
void set_stack_room(std::size_t bytes) { file_state.stack_room = bytes; }
void set_cpus(int n) { cpus = n; }

// A stream kept open by a close that reported a loss still counts; it takes a second close to
// bring the number down.
int streams_open() {
  int count = 0;
  for (const platform::Stream& s : streams) count += s.open ? 1 : 0;
  return count;
}

// Destroys the records themselves, so no Stream pointer handed out before may be used afterwards.
void release_streams() { streams.clear(); }

std::jmp_buf* push_exit_point() {
  // The array has a fixed size, so a pointer handed out stays good while other points are pushed
  // and popped.
  if (exit_state.used == ExitState::depth) {
    std::fputs("fake platform: FAKE_RUN nested too deep\n", stderr);
    std::abort();
  }
  return &exit_state.points[exit_state.used++];
}
void pop_exit_point() {
  if (exit_state.used > 0) --exit_state.used;
}

// Returns -1 when body comes back by itself, else the status it gave to process_exit.
int run_until_exit(const std::function<void()>& body) {
  std::jmp_buf* point = push_exit_point();
  // setjmp gives 0 when the point is set and 1 when process_exit jumps back. It is called here,
  // not in push_exit_point, because the function that calls it must still be running when the jump
  // comes.
  if (setjmp(*point) == 0) {
    body();
    pop_exit_point();
    return -1;
  }
  // process_exit popped the point before it jumped here.
  return record.last_exit_status;
}

}  // namespace fake

namespace platform {

using fake::clock_state;
using fake::console_state;
using fake::file_state;
using fake::record;

// ---- message stream

namespace {

// Goes to the start of the line, then erases to its end.
constexpr char status_erase_text[] = "\r\x1b[K";

// As on the real layer: erased only where it may be written (in the foreground);
// elsewhere it is only forgotten.
void status_erase() {
  if (!record.status_shown) return;
  record.status_shown = false;
  if (console_state.status_columns > 0 && !console_state.messages_failed) {
    record.message_output.append(status_erase_text);
  }
}

}  // namespace

bool msg_write(const void* data, std::size_t n) {
  if (console_state.messages_failed) return false;
  // Erased before the text is added, so the output shows the order a terminal would get. An empty
  // write leaves the status line alone.
  if (n > 0) status_erase();
  record.message_output.append(static_cast<const char*>(data), n);
  return true;
}
bool msg_putc(int c) {
  const char byte = static_cast<char>(c);
  return msg_write(&byte, 1);
}
bool msg_is_terminal() { return console_state.messages_terminal; }
TerminalSize msg_terminal_size() {
  auto& state = console_state;
  if (!state.messages_terminal || state.sizes.empty()) return TerminalSize{};
  const TerminalSize size = state.sizes[state.sizes_next];
  // The index stops at the last size: sizes A and B are answered as A, B, B.
  if (state.sizes_next + 1 < state.sizes.size()) ++state.sizes_next;
  return size;
}
bool msg_vprintf(const char* format, std::va_list args) {
  // The text is formatted twice, first only to measure it. Each pass uses up its argument list, so
  // the first one works on a copy.
  std::va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return false;
  // One byte more than the text, for the NUL that vsnprintf writes; it is taken off again before
  // the write.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.pop_back();
  return msg_write(text.data(), text.size());
}
bool msg_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const bool ok = msg_vprintf(format, args);
  va_end(args);
  return ok;
}
bool msg_flush() { return !console_state.messages_failed; }

int msg_status_columns() {
  return console_state.messages_failed ? 0 : console_state.status_columns;
}

void msg_status(const char* text, std::size_t n) {
  const int columns = msg_status_columns();
  // A text wider than the line is not cut but left out, and the line shown before is erased; a
  // text of exactly the width is drawn.
  if (n == 0 || columns <= 0 || n > static_cast<std::size_t>(columns)) {
    status_erase();
    return;
  }
  // Written over the old line from its start; the erase sequence after the text removes what a
  // longer old line would leave behind. status_drawn gets the bare text.
  record.message_output.append("\r");
  record.message_output.append(text, n);
  record.message_output.append("\x1b[K");
  record.status_shown = true;
  record.status_drawn.emplace_back(text, n);
}

void msg_status_clear() { status_erase(); }

// ---- console

void console_keys_begin() { ++record.keys_sessions_open; }
// Each end undoes one begin, so the count is 0 again when the calls were paired.
void console_keys_end() { --record.keys_sessions_open; }

int console_read_byte() {
  if (console_state.terminal) status_erase();
  // Asked before a byte is taken, so an interrupted read leaves the input as it was.
  if (fake::read_interrupted()) return -1;
  return fake::take_byte();
}

// Takes nothing and does not count towards interrupt_after_reads. Time plays no part: whatever
// byte is next in the input counts as having arrived, so an escape followed by '[' reads as a
// sequence.
int console_peek_byte(int /*wait_ms*/) {
  if (console_state.pending != 0 || console_state.input.empty()) return -1;
  return static_cast<unsigned char>(console_state.input.front());
}

bool console_key_waiting() {
  // Counts only bytes from type_ahead, so pause_for_key discards those and stops before the
  // scripted answer.
  return console_state.terminal && console_state.pending == 0 && console_state.waiting > 0;
}

void console_put(int c) {
  status_erase();
  record.console_output.push_back(static_cast<char>(c));
}

// A whole line is one read for the interrupt countdown. The length returned includes the newline;
// 0 means end of input, an interrupt, or a buffer with no room for text.
int stdin_read_line(char* buffer, int capacity) {
  if (capacity < 1) return 0;
  buffer[0] = '\0';
  if (console_state.terminal) status_erase();
  if (fake::read_interrupted()) return 0;
  int stored = 0;
  // One byte is kept for the NUL, and a longer line comes in pieces: with capacity 4, "abcd" and
  // its newline read as "abc", then "d" and the newline.
  while (stored < capacity - 1) {
    const int c = fake::take_byte();
    if (c < 0) break;
    buffer[stored++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  return stored;
}

// ---- clocks and random

std::uint32_t clock_centis() {
  ++record.clock_reads;
  if (!clock_state.script.empty()) {
    const std::size_t i = clock_state.script_next;
    // Stays on the last reading, which then repeats.
    if (i + 1 < clock_state.script.size()) ++clock_state.script_next;
    return clock_state.script[i];
  }
  // The reading is taken before the step is added: moving_clock(5, 100) reads 100, 105, 110.
  const std::uint32_t now = clock_state.value;
  clock_state.value += clock_state.step;
  return now;
}
std::uint32_t calendar_seconds() { return clock_state.calendar; }
void clock_poll_pause() {}

void random_seed(std::uint16_t seed) {
  record.random_seed_used = seed;
  clock_state.lcg = seed;
}
int random_next() {
  // Unsigned, so it wraps at 2^32. The result is the 15 bits from bit 16 up, 0 to 32767: seed 1
  // gives 1103527590, and that shifted is 16838.
  clock_state.lcg = clock_state.lcg * 1103515245u + 12345u;
  const int value = static_cast<int>((clock_state.lcg >> 16) & 0x7fffu);
  record.random_values_drawn.push_back(value);
  return value;
}
bool system_random(void* data, std::size_t n) {
  ++record.system_random_calls;
  // An empty pattern must fail here, as the remainder below would divide by zero.
  if (clock_state.system_random_fails || clock_state.system_random.empty()) return false;
  auto* bytes = static_cast<char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = clock_state.system_random[i % clock_state.system_random.size()];
  }
  return true;
}

// ---- file system

namespace {
// Returns a shared pointer, so the entry lives on in the caller even if its name is removed
// meanwhile.
std::shared_ptr<fake::FileEntry> find_entry(const char* name) {
  if (file_state.closed_at_start.count(name) != 0) return nullptr;
  auto it = file_state.names.find(name);
  return it == file_state.names.end() ? nullptr : it->second;
}
}  // namespace

bool file_access(const char* name, Access how) {
  const auto entry = find_entry(name);
  if (!entry) return false;
  switch (how) {
    // True for a directory as well, whatever its permissions.
    case Access::exists: return true;
    case Access::writable: return fake::can_write(entry->perm);
    case Access::readable: return fake::can_read(entry->perm);
    case Access::read_write: return entry->perm == fake::Perm::read_write;
  }
  return false;
}

bool file_same(const char* first, const char* second) {
  const auto a = find_entry(first);
  // The test of a keeps two missing names, both null, from counting as the same file.
  return a && a == find_entry(second);
}

bool file_is_regular(const char* name) {
  const auto entry = find_entry(name);
  return entry && entry->regular;
}

bool file_is_directory(const char* name) {
  const auto entry = find_entry(name);
  return entry && entry->directory;
}

// Only the name goes: the data lives on while another name or an open stream holds the entry. A
// missing name is not logged.
bool file_remove(const char* name) {
  auto it = file_state.names.find(name);
  if (it == file_state.names.end()) return false;
  file_state.names.erase(it);
  fake::log_event(fake::Event::remove, name);
  return true;
}

// ---- streams

Stream* stream_open(const char* name, StreamMode mode, std::uint32_t permissions) {
  const std::string key = name;
  const char* text = fake::mode_text(mode);
  auto failure = file_state.open_failures.find(key);
  // Counted and refused before anything else, so an open that is made to fail neither creates nor
  // empties the file.
  if (failure != file_state.open_failures.end() && --failure->second == 0) {
    file_state.open_failures.erase(failure);
    fake::log_event(fake::Event::open_failed, key, text);
    return nullptr;
  }
  auto entry = find_entry(name);
  bool ok = false;
  if (file_state.closed_at_start.count(key) != 0) {
    fake::log_event(fake::Event::open_failed, key, text);
    return nullptr;
  }
  switch (mode) {
    case StreamMode::read: ok = entry && !entry->directory && fake::can_read(entry->perm); break;
    case StreamMode::write:
    case StreamMode::create:
      if (!entry) {
        fake::put_file(key, {});
        entry = find_entry(name);
        // The mask takes bits away: 0666 with the mask 022 gives 0644. A file that exists keeps
        // its mode.
        entry->mode = permissions & 07777 & ~file_state.umask;
        ok = true;
      } else if (!entry->directory && fake::can_write(entry->perm)) {
        // Only StreamMode::write empties an existing file; create opens it with its data in place.
        if (mode == StreamMode::write && !entry->standard) entry->data.clear();
        ok = true;
      }
      break;
    // Update needs both permissions, overwrite only the one to write; neither creates a file or
    // empties one.
    case StreamMode::update:
      ok = entry && entry->regular && entry->perm == fake::Perm::read_write;
      break;
    case StreamMode::overwrite: ok = entry && entry->regular && fake::can_write(entry->perm); break;
  }
  if (!ok) {
    fake::log_event(fake::Event::open_failed, key, text);
    return nullptr;
  }
  fake::log_event(fake::Event::open, key, text);
  // Every open makes a new record; closed ones are not used again, so an old handle never turns
  // into another stream.
  Stream& s = fake::streams.emplace_back();
  s.name = key;
  s.regular = entry->regular;
  s.standard = entry->standard;
  s.size_at_open = static_cast<std::int64_t>(entry->data.size());
  s.entry = std::move(entry);
  s.mode = mode;
  s.open = true;
  return &s;
}

std::size_t stream_read(Stream* stream, void* data, std::size_t n) {
  if (!stream->open || !fake::reads_allowed(stream)) return 0;
  auto limit = file_state.read_limits.find(stream->name);
  // A read that would cross the limit is cut there and marks the error at once: with limit 100 and
  // position 90, asking for 20 gives 10 bytes and a read error.
  if (limit != file_state.read_limits.end() &&
      stream->position + static_cast<std::int64_t>(n) > limit->second) {
    const std::int64_t room = limit->second - stream->position;
    n = room > 0 ? static_cast<std::size_t>(room) : 0;
    stream->read_error = true;
  }
  const std::string& bytes = stream->entry->data;
  const auto at = static_cast<std::size_t>(stream->position);
  // Besides marking the end of the file this guards the copy below, which throws when it starts
  // beyond the end, as it could after a seek.
  if (!stream->entry->regular || at >= bytes.size()) return 0;
  const std::size_t got = std::min(n, bytes.size() - at);
  bytes.copy(static_cast<char*>(data), got, at);
  stream->position += static_cast<std::int64_t>(got);
  auto change = file_state.changes.find(stream->name);
  if (change != file_state.changes.end() && stream->position >= change->second.first) {
    // This read has already copied the old bytes; the change shows from the next one. The function
    // is moved out first because the erase destroys its place in the map, and the erase makes it
    // happen only once.
    const auto apply = std::move(change->second.second);
    file_state.changes.erase(change);
    apply(stream->entry->data);
  }
  return got;
}

std::size_t stream_write(Stream* stream, const void* data, std::size_t n) {
  if (!stream->open || stream->failed || stream->mode == StreamMode::read) return 0;
  // Looked up by name, so a new stream on a broken file fails as well.
  if (file_state.writes_broken.count(stream->name) != 0) {
    stream->failed = true;
    return 0;
  }
  std::size_t accepted = n;
  auto limit = file_state.write_limits.find(stream->name);
  // The part below the limit is still written, as on a disk that fills up: with limit 100 and
  // position 90, 10 of 20 bytes are taken and the stream has failed.
  if (limit != file_state.write_limits.end() &&
      stream->position + static_cast<std::int64_t>(n) > limit->second) {
    const std::int64_t room = limit->second - stream->position;
    accepted = room > 0 ? static_cast<std::size_t>(room) : 0;
    // The erase tells the two kinds apart. A limit that works once is removed, so a second try can
    // succeed; otherwise the file is marked broken for good.
    if (file_state.write_limits_once.erase(stream->name) != 0) {
      file_state.write_limits.erase(limit);
    } else {
      file_state.writes_broken.insert(stream->name);
    }
    stream->failed = true;
  }
  const std::int64_t size_limit = file_state.size_limit;
  // Applied to what the limit above let through, so the tighter of the two decides.
  if (size_limit >= 0 && stream->entry->regular &&
      stream->position + static_cast<std::int64_t>(accepted) > size_limit) {
    const std::int64_t room = size_limit - stream->position;
    accepted = room > 0 ? static_cast<std::size_t>(room) : 0;
    stream->failed = true;
  }
  const char* bytes = static_cast<const char*>(data);
  if (accepted > 0) {
    // For something that is not a regular file the bytes go to the log only, but the position
    // still moves.
    if (stream->entry->regular) {
      std::string& file = stream->entry->data;
      const auto at = static_cast<std::size_t>(stream->position);
      // A write after a seek beyond the end fills the gap with zeros: 2 bytes at 5 in a file of 3
      // make it 7 long, with bytes 3 and 4 zero.
      if (file.size() < at + accepted) file.resize(at + accepted, '\0');
      file.replace(at, accepted, bytes, accepted);
    }
    fake::log_event(fake::Event::write, stream->name, std::string(bytes, accepted),
                    stream->position);
    stream->position += static_cast<std::int64_t>(accepted);
    // The furthest end of any write; seeking back does not lower it.
    stream->reached = std::max(stream->reached, stream->position);
  }
  return accepted;
}

std::int64_t stream_tell(const Stream* stream) { return stream->position; }

bool stream_seek(Stream* stream, std::int64_t offset) {
  if (!stream->open || offset < 0) return false;
  // A seek beyond the end is allowed and does not change the size. It clears neither the failed
  // state nor a read error.
  fake::log_event(fake::Event::seek, stream->name, {}, offset);
  stream->position = offset;
  return true;
}

bool stream_flush(Stream* stream) {
  if (!stream->open) return false;
  // Logged even when the flush then fails, so the log shows that it was tried.
  fake::log_event(fake::Event::flush, stream->name);
  auto failing = file_state.flush_failures.find(stream->name);
  if (failing != file_state.flush_failures.end() && --failing->second == 0) {
    // Data held back in a buffer was lost: the stream has failed from now on.
    file_state.flush_failures.erase(failing);
    stream->failed = true;
  }
  return !stream->failed;
}

bool stream_sync(Stream* stream) {
  if (!stream->open) return false;
  fake::log_event(fake::Event::sync, stream->name);
  return !stream->failed;
}

bool stream_close(Stream* stream) {
  if (!stream->open) return true;
  // Has to be worked out while the stream still holds its entry. A name taken away by
  // stream_remove does not count, since the caller asked for that.
  stream->unlinked =
      stream->mode != StreamMode::read && !stream->removed && stream_unlinked(stream);
  fake::log_event(fake::Event::close, stream->name);
  // A write that failed earlier is reported again here, as the real layer does, so
  // that a close never hides lost data; and as there, such a stream stays open
  // until it is closed again.
  const bool close_fails = file_state.close_failures.count(stream->name) != 0;
  const bool lost =
      stream->mode != StreamMode::read && (stream->failed || stream->unlinked || close_fails);
  // The first close that finds a loss returns false and releases nothing. The second releases
  // everything and still returns false, unless stream_overwrite_begin has meanwhile cleared a
  // failed write that was the only loss.
  if (lost && !stream->kept) {
    stream->kept = true;
    return false;
  }
  // Gives back only the lock this stream took, and does so before the entry is let go.
  if (stream->lock == 1) --stream->entry->shared_locks;
  if (stream->lock == 2) stream->entry->exclusive_lock = false;
  stream->lock = 0;
  stream->open = false;
  stream->entry.reset();
  // A read stream loses nothing and is closed at the first call, yet an injected close failure is
  // still reported for it.
  return !lost && !close_fails;
}

bool stream_unlinked(const Stream* stream) {
  if (!stream->open) return stream->unlinked;
  // Compares entries, not names: after a rename, or while another link is left, the file is not
  // unlinked.
  for (const auto& named : file_state.names) {
    if (named.second == stream->entry) return false;
  }
  return true;
}

bool stream_is_regular(const Stream* stream) { return stream->regular; }

bool stream_read_failed(const Stream* stream) { return stream->read_error; }

std::int64_t stream_size(const Stream* stream) {
  if (!stream->open) return -1;
  return static_cast<std::int64_t>(stream->entry->data.size());
}

std::uint32_t stream_permissions(const Stream* stream) {
  return stream->open ? stream->entry->mode : 0600;
}

bool stream_same_file(const Stream* first, const Stream* second) {
  // Closed streams have no entry and would compare equal, hence the tests for open.
  return first->open && second->open && first->entry == second->entry;
}

bool stream_is_standard(const Stream* stream) { return stream->standard; }

bool stream_lock(Stream* stream, bool exclusive) {
  // Nothing to lock, or a lock already held, counts as success; the lock held keeps its kind.
  if (!stream->open || !stream->regular || stream->lock != 0) return true;
  fake::FileEntry& entry = *stream->entry;
  // Shared locks go together: with one held, a second shared request is granted and an exclusive
  // one refused.
  const bool refused = entry.exclusive_lock || (exclusive && entry.shared_locks > 0);
  fake::log_event(fake::Event::lock, stream->name, exclusive ? "exclusive" : "shared",
                  refused ? 0 : 1);
  if (refused) return false;
  if (exclusive) {
    entry.exclusive_lock = true;
    stream->lock = 2;
  } else {
    ++entry.shared_locks;
    stream->lock = 1;
  }
  return true;
}

bool stream_truncate(Stream* stream) {
  if (!stream->open) return false;
  // Something that cannot be emptied counts as success, with no change and no event.
  if (!stream->regular || stream->standard) return true;
  // The position stays where it was, so a write without a seek first would leave zeros before it.
  stream->entry->data.clear();
  fake::log_event(fake::Event::truncate, stream->name);
  return true;
}

namespace {
std::int64_t bytes_out_of_sight(const Stream* stream) {
  auto it = file_state.out_of_sight.find(stream->name);
  return it == file_state.out_of_sight.end() ? 0 : it->second;
}
}  // namespace

std::int64_t stream_written_extent(const Stream* stream) {
  // What was written cannot reach beyond the data the file still has: position 100 in a file cut
  // to 80, with 30 bytes out of sight, gives 50. Once closed there is no entry to ask, and the
  // position alone counts.
  const std::int64_t held =
      stream->open
          ? std::min(stream->position, static_cast<std::int64_t>(stream->entry->data.size()))
          : stream->position;
  return std::max<std::int64_t>(held - bytes_out_of_sight(stream), 0);
}

bool stream_written_traced(const Stream* stream) { return bytes_out_of_sight(stream) == 0; }

bool stream_overwrite_begin(Stream* stream) {
  if (!stream->open || !stream->regular || stream->mode == StreamMode::read) return false;
  auto failure = file_state.overwrite_failures.find(stream->name);
  if (failure != file_state.overwrite_failures.end() && --failure->second == 0) {
    file_state.overwrite_failures.erase(failure);
    return false;
  }
  // Starts a new pass from offset 0 and lets writes through again after a failure. The old data
  // stays until it is written over or cut, and a file marked broken fails again at its next write.
  stream->failed = false;
  stream->position = 0;
  fake::log_event(fake::Event::overwrite, stream->name, {}, 0);
  return true;
}

bool stream_remove(Stream* stream, const char* name) {
  if (!stream->open || !stream->regular || stream->standard) return false;
  auto it = file_state.names.find(name);
  // The name must still lead to the file this stream has open, so a different file put there
  // meanwhile is not removed.
  if (it == file_state.names.end() || it->second != stream->entry) return false;
  file_state.names.erase(it);
  fake::log_event(fake::Event::remove, name);
  // Tells stream_close that the missing name is no loss. The stream itself stays open and usable.
  stream->removed = true;
  return true;
}

Reserve stream_reserve(Stream* stream, std::int64_t total_size) {
  if (!stream->open) return Reserve::unsupported;
  // Only logs the request and gives the answer set by the test; the file does not grow.
  fake::log_event(fake::Event::reserve, stream->name, {}, total_size);
  return file_state.reserve;
}

bool stream_room(const Stream* stream, Room* room) {
  if (!stream->open || !file_state.room_known) return false;
  *room = file_state.room;
  const auto size = static_cast<std::int64_t>(stream->entry->data.size());
  // Rounds the size up to whole blocks: 5000 bytes in blocks of 4096 take 2, so 8192.
  room->allocated_bytes = (size + room->block_bytes - 1) / room->block_bytes * room->block_bytes;
  return true;
}

bool stream_keep_clone(Stream* stream, const char* /*name*/) {
  // One clone per stream: a second call fails until stream_drop_clone, so the first copy is never
  // overwritten.
  if (!stream->open || !stream->regular || stream->has_clone || !file_state.clones) return false;
  stream->has_clone = true;
  stream->clone = stream->entry->data;
  fake::log_event(fake::Event::clone, stream->name, "keep");
  return true;
}

bool stream_put_clone_back(Stream* stream) {
  if (!stream->open || !stream->has_clone || file_state.clone_back_fails) return false;
  // The clone is kept, so it can be put back again or given a name later. Position and failed
  // state are not touched.
  stream->entry->data = stream->clone;
  fake::log_event(fake::Event::clone, stream->name, "back");
  return true;
}

bool stream_name_clone(Stream* stream, const char* name) {
  // Never replaces an existing file. It works on a closed stream too, since the clone belongs to
  // the record, not to the entry.
  if (!stream->has_clone || file_state.names.count(name) != 0) return false;
  fake::put_file(name, stream->clone);
  fake::log_event(fake::Event::clone, name, "name");
  return true;
}

void stream_drop_clone(Stream* stream) {
  if (!stream->has_clone) return;
  stream->has_clone = false;
  stream->clone.clear();
  fake::log_event(fake::Event::clone, stream->name, "drop");
}

// Reads at a given offset and leaves the stream's position alone; 0 at or beyond the end.
std::size_t stream_read_at(Stream* stream, void* data, std::size_t n, std::int64_t at) {
  if (!stream->open || at < 0 || !stream->entry->regular) return 0;
  const std::string& bytes = stream->entry->data;
  const auto from = static_cast<std::size_t>(at);
  if (from >= bytes.size()) return 0;
  const std::size_t got = std::min(n, bytes.size() - from);
  bytes.copy(static_cast<char*>(data), got, from);
  return got;
}

// Unlike stream_write it moves no position and does not mark the stream failed: a loss shows in
// the count returned. It shares the limits by name and the broken files with stream_write.
std::size_t stream_write_at(Stream* stream, const void* data, std::size_t n, std::int64_t at) {
  if (!stream->open || stream->mode == StreamMode::read || at < 0) return 0;
  if (file_state.writes_broken.count(stream->name) != 0) return 0;
  std::size_t accepted = n;
  auto limit = file_state.write_limits.find(stream->name);
  if (limit != file_state.write_limits.end() && at + static_cast<std::int64_t>(n) > limit->second) {
    const std::int64_t room = limit->second - at;
    accepted = room > 0 ? static_cast<std::size_t>(room) : 0;
    if (file_state.write_limits_once.erase(stream->name) != 0) {
      file_state.write_limits.erase(limit);
    } else {
      file_state.writes_broken.insert(stream->name);
    }
  }
  // Only a regular file takes the bytes and logs them, with the gap before them filled with zeros
  // as in stream_write.
  if (accepted > 0 && stream->entry->regular) {
    std::string& file = stream->entry->data;
    const auto from = static_cast<std::size_t>(at);
    if (file.size() < from + accepted) file.resize(from + accepted, '\0');
    file.replace(from, accepted, static_cast<const char*>(data), accepted);
    fake::log_event(fake::Event::write, stream->name,
                    std::string(static_cast<const char*>(data), accepted), at);
    stream->reached = std::max(stream->reached, at + static_cast<std::int64_t>(accepted));
  }
  return accepted;
}

bool stream_cut_to(Stream* stream, std::int64_t size) {
  if (!stream->open || !stream->regular || size < 0) return false;
  if (file_state.writes_broken.count(stream->name) != 0) return false;
  // A size above the present one lengthens the file with zeros.
  stream->entry->data.resize(static_cast<std::size_t>(size), '\0');
  fake::log_event(fake::Event::cut, stream->name, {}, size);
  return true;
}

std::int64_t stream_reached(const Stream* stream) { return stream->reached; }

std::int64_t stream_size_at_open(const Stream* stream) { return stream->size_at_open; }

// The fake has no blocks: a regular file that was not empty.
bool stream_sized(const Stream* stream) { return stream->regular && stream->size_at_open > 0; }

std::int64_t stream_read_end(const Stream* stream) { return stream->position; }

// ---- memory, interrupts, exit

bool memory_lock(void* /*data*/, std::size_t /*n*/) { return file_state.memory_lock_works; }
std::size_t stack_room() { return file_state.stack_room; }

int cpus_usable() { return fake::cpus; }

// No signal handlers are needed: tests note an interrupt through raise_interrupt or
// interrupt_after_reads.
void interrupts_install() {}
int interrupt_pending() { return console_state.pending; }
// Only recorded: a held interrupt is still reported by interrupt_pending.
void interrupts_hold(bool hold) { record.interrupts_held = hold; }

void process_exit(int status) {
  status_erase();
  // Stored before the jump, because run_until_exit returns it from there.
  fake::record.last_exit_status = status;
  // Without a point there is nowhere to jump, and returning would let the caller run on past its
  // exit, so the test binary is aborted.
  if (fake::exit_state.used == 0) {
    std::fprintf(stderr, "fake platform: process_exit(%d) outside FAKE_RUN\n", status);
    std::abort();
  }
  // Popped before the jump, so a nested run ends alone and the next exit goes to the run around
  // it.
  std::jmp_buf* point = &fake::exit_state.points[--fake::exit_state.used];
  std::longjmp(*point, 1);
}

}  // namespace platform
