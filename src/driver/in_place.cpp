// see in_place.h
#include "driver/in_place.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "io/block_source.h"
#include "safety/fatal.h"
#include "safety/shown_text.h"
#include "safety/wipe.h"

namespace {

struct InPlace {
  platform::Stream* file = nullptr;
  const char* name = nullptr;
  const KeySchedule* schedule = nullptr;
  std::int64_t size = -1;  // the file's size before the pass
  bool clone = false;      // a clone keeps the file as it was
  bool armed = false;      // a fatal error puts the file back
  // [0, written) holds the vector and the cipher blocks after it, each written
  // whole and flushed.
  std::int64_t written = 0;
  // The last cipher block written whole (the vector at first).
  std::uint8_t last_block[block_bytes] = {};
  // The blocks handed out last and not yet written whole: where they are, how
  // many input bytes they carry, and whether they are ciphertext by now.
  std::uint8_t* pending = nullptr;
  std::size_t pending_bytes = 0;
  bool pending_enciphered = false;
};

InPlace in_place;

// The ciphertext on the file is decrypted back a piece at a time, with the cipher
// block before each piece in front of it.
constexpr std::size_t way_back_piece = 64 * 1024;
std::uint8_t way_back_buffer[block_bytes + way_back_piece];

std::int64_t blocks_for(std::int64_t bytes, std::int64_t block) {
  if (block <= 0) block = 1;
  return (bytes + block - 1) / block;
}

// The size of a file of `size` bytes once encrypted: the vector, the blocks, the
// last one zero-filled, and a trailer as long as the short block.
std::int64_t encrypted_bytes(std::int64_t size) { return size + (size % 8 != 0 ? 16 : 8); }

// Whether the free space holds `blocks` new blocks, and their indirect blocks.
bool room_for(const platform::Room& room, std::int64_t blocks) {
  if (blocks <= 0) return true;
  const std::int64_t block = room.block_bytes > 0 ? room.block_bytes : 1;
  return room.available_bytes / block >= blocks + growth_metadata_blocks;
}

// Whether the room the pass and its way back need is there: see in_place_prepare.
// Reserves the growth, and keeps a clone where the file system may copy on write.
bool make_sure_of_room(platform::Stream* file, const char* name, std::int64_t size) {
  const std::int64_t grown = encrypted_bytes(size);
  // The room of a device or the like is not the file system's to tell.
  platform::Room room;
  const bool known = platform::stream_is_regular(file) && platform::stream_room(file, &room);
  // Where overwriting may take new blocks (copy on write, or a file system that
  // cannot be told), decrypting back would take them again: a clone is the way
  // back, and while it holds the old blocks every block the pass writes is a new
  // one, so the free space must hold the whole file. Without a clone the free
  // space must hold it twice: once for the pass, once for the way back. Asked
  // before the reservation, so that a refusal reserves nothing.
  const bool copy_on_write = !known || room.copy_on_write;
  if (copy_on_write) {
    in_place.clone = platform::stream_keep_clone(file, name);
    const std::int64_t whole = blocks_for(grown, room.block_bytes);
    if (known && !room_for(room, in_place.clone ? whole : 2 * whole)) return false;
  }
  const platform::Reserve reserved = platform::stream_reserve(file, grown);
  if (reserved == platform::Reserve::no_room) return false;
  if (reserved == platform::Reserve::unsupported && known && !copy_on_write) {
    // Blocks the file holds are overwritten where they are; the growth may need
    // one more. A file with holes gets a block for each of them: it must fit whole.
    const std::int64_t held = blocks_for(size, room.block_bytes);
    const bool holes = room.allocated_bytes < held * room.block_bytes;
    const std::int64_t needed = blocks_for(grown, room.block_bytes) - (holes ? 0 : held);
    return room_for(room, needed);
  }
  return true;
}

long long as_long(std::int64_t n) { return static_cast<long long>(n); }

constexpr auto block_offset = static_cast<std::int64_t>(block_bytes);

// ---- the way back

void tell_put_back() { shown_printf("%s put back as it was\n", in_place.name); }
void tell_not_put_back() {
  shown_printf("Warning: Unable to put %s back as it was\n", in_place.name);
}

// The clone could not be put back: it is given a name beside the file, so that the
// bytes as they were outlive the run; the file itself may by now be partly the
// clone's.
void keep_clone_by_name() {
  const std::size_t length = std::strlen(in_place.name);
  static constexpr char suffix[] = ".orig";
  constexpr int tries = 10;
  char* candidate = static_cast<char*>(std::malloc(length + sizeof suffix + 2));
  if (candidate != nullptr) {
    for (int i = 0; i < tries; ++i) {
      std::memcpy(candidate, in_place.name, length);
      std::memcpy(candidate + length, suffix, sizeof suffix);
      if (i > 0) {
        candidate[length + sizeof suffix - 1] = static_cast<char>('0' + i);
        candidate[length + sizeof suffix] = '\0';
      }
      if (platform::stream_name_clone(in_place.file, candidate)) {
        tell_not_put_back();
        shown_printf("It is kept as it was in %s\n", candidate);
        std::free(candidate);
        return;
      }
    }
    std::free(candidate);
  }
  tell_not_put_back();
  shown_printf("It may be partly encrypted\n");
}

// Nothing of the encrypted part could be decrypted back. Its first `prefix` bytes
// (the vector and whole cipher blocks) are the encryption of its first
// prefix - 8; the original bytes from there up to `intact` are lost (the last
// cipher block sits where 8 of them were, and the failed writes over the rest);
// from `intact` on the file is as it was.
void tell_encrypted_prefix(std::int64_t prefix, std::int64_t intact) {
  const std::int64_t size = in_place.size;
  const std::int64_t decryptable =
      prefix >= 2 * block_offset ? std::min(prefix - block_offset, size) : 0;
  tell_not_put_back();
  if (decryptable > 0) {
    shown_printf("Decrypted, its first %lld bytes give its first %lld\n", as_long(prefix),
                 as_long(decryptable));
  }
  if (decryptable < intact) {
    shown_printf("Bytes %lld to %lld of it are lost\n", as_long(decryptable), as_long(intact - 1));
  }
  if (intact < size) {
    shown_printf("Bytes %lld to %lld of it are as they were\n", as_long(intact), as_long(size - 1));
  }
}

// Writes the original bytes of [from, to) that memory holds: the blocks in flight
// (deciphered back first when they are ciphertext) and, after them, what the source
// has read ahead. Sets *touched when any byte reached the file. False when memory
// does not hold them all or a write fell short.
bool write_back_held(std::int64_t from, std::int64_t to, bool* touched) {
  struct Piece {
    const std::uint8_t* bytes;
    std::size_t count;
    std::int64_t offset;
  };
  Piece pieces[2] = {};
  int count = 0;
  InPlace& p = in_place;
  if (p.pending != nullptr && p.pending_bytes > 0) {
    if (p.pending_enciphered) {
      std::uint8_t chain[block_bytes];
      std::memcpy(chain, p.last_block, block_bytes);
      blowfish_cbc_decrypt(*p.schedule, chain, p.pending, p.pending,
                           (p.pending_bytes + block_bytes - 1) / block_bytes);
      secure_wipe(chain, sizeof chain);
      p.pending_enciphered = false;
    }
    pieces[count++] = Piece{p.pending, p.pending_bytes, p.written - block_offset};
  }
  const std::uint8_t* ahead = nullptr;
  std::int64_t ahead_at = 0;
  const std::size_t ahead_count = block_source_read_ahead(&ahead, &ahead_at);
  if (ahead_count > 0) pieces[count++] = Piece{ahead, ahead_count, ahead_at};
  std::int64_t next = from;  // the first byte not yet written back
  for (int i = 0; i < count && next < to; ++i) {
    const Piece& piece = pieces[i];
    const std::int64_t end = piece.offset + static_cast<std::int64_t>(piece.count);
    if (piece.offset > next) return false;  // a gap: memory does not hold it
    if (end <= next) continue;
    const std::int64_t stop = std::min(end, to);
    const auto n = static_cast<std::size_t>(stop - next);
    const std::size_t done =
        platform::stream_write_at(p.file, piece.bytes + (next - piece.offset), n, next);
    if (done > 0) *touched = true;
    if (done < n) return false;
    next = stop;
  }
  return next >= to;
}

// The blocks written whole, [0, written), hold the vector and the encryption of the
// file's first written - 8 bytes: each plaintext block goes back 8 bytes before the
// cipher block it came from, the file read a piece ahead of what is written. The
// last cipher block comes from memory: the held bytes have been written over it.
// Returns the offset up to which the file is back; written - 8 when all of it is.
// Sets *touched when any byte reached the file.
std::int64_t decrypt_back(bool* touched) {
  InPlace& p = in_place;
  const std::int64_t end = p.written - block_offset;
  std::int64_t at = 0;
  while (at < end) {
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(way_back_piece), end - at));
    // Cipher blocks [at, at + piece + 8): the one before the piece, then the piece.
    const std::size_t wanted = piece + block_bytes;
    const auto on_file = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(wanted), end - at));
    if (platform::stream_read_at(p.file, way_back_buffer, on_file, at) < on_file) break;
    if (on_file < wanted) std::memcpy(way_back_buffer + on_file, p.last_block, block_bytes);
    std::uint8_t chain[block_bytes];
    std::memcpy(chain, way_back_buffer, block_bytes);
    blowfish_cbc_decrypt(*p.schedule, chain, way_back_buffer + block_bytes,
                         way_back_buffer + block_bytes, piece / block_bytes);
    secure_wipe(chain, sizeof chain);
    const std::size_t done =
        platform::stream_write_at(p.file, way_back_buffer + block_bytes, piece, at);
    if (done > 0) *touched = true;
    if (done < piece) break;
    at += static_cast<std::int64_t>(piece);
  }
  secure_wipe(way_back_buffer, sizeof way_back_buffer);
  return at;
}

void put_back_by_decrypting() {
  InPlace& p = in_place;
  const std::int64_t size = p.size;
  const std::int64_t reached = std::max(platform::stream_reached(p.file), p.written);
  // Past what the writes reached, and past the old end, nothing of the original
  // was written over.
  const std::int64_t intact = std::min(reached, size);
  const std::int64_t held_from = std::max<std::int64_t>(p.written - block_offset, 0);
  const std::int64_t end = p.written - block_offset;
  bool held_touched = false;
  const bool held_back = write_back_held(held_from, intact, &held_touched);
  bool decrypt_touched = false;
  const std::int64_t back = held_back ? decrypt_back(&decrypt_touched) : 0;
  if (!held_back || (!decrypt_touched && back < end)) {
    // Nothing of the encrypted part came back: the prefix of whole blocks is as
    // the pass left it or, once held bytes went over its last block, without it.
    const std::int64_t prefix = held_touched ? held_from : reached / block_offset * block_offset;
    tell_encrypted_prefix(prefix, held_back ? std::min(held_from, intact) : intact);
    return;
  }
  const bool cut = platform::stream_cut_to(p.file, size);
  if (back < std::min(end, size)) {
    tell_not_put_back();
    shown_printf("Bytes %lld to %lld of it are not as they were\n", as_long(back),
                 as_long(std::min(end, size) - 1));
  } else if (!cut) {
    tell_not_put_back();
    shown_printf("Its first %lld bytes are as they were, the rest is the run's\n", as_long(size));
  } else {
    tell_put_back();
  }
}

// Called by fatal once its message is out, before the schedule is wiped, which
// the decrypting way back needs. A clone, where the file system can make one,
// costs no data: it shares the file's blocks until the pass writes over them.
// Without one, decrypting back works where overwriting a block writes it where
// it is (ext4, XFS, tmpfs ...): it takes no new room.
void put_back() {
  InPlace& p = in_place;
  if (!p.armed) return;
  p.armed = false;
  // Nothing reached the file (the vector's write failed whole): it is as it was.
  if (platform::stream_reached(p.file) == 0) {
    platform::stream_drop_clone(p.file);
    return;
  }
  if (p.size < 0) {  // the size it had is not known: nothing can be told
    tell_not_put_back();
    shown_printf("It may be partly encrypted\n");
    return;
  }
  if (p.clone) {
    if (platform::stream_put_clone_back(p.file)) {
      tell_put_back();
    } else {
      keep_clone_by_name();
    }
    platform::stream_drop_clone(p.file);
    return;
  }
  put_back_by_decrypting();
}

}  // namespace

// see in_place.h
void in_place_prepare(platform::Stream* file, const char* name) {
  in_place = InPlace{};
  in_place.file = file;
  in_place.name = name;
  const std::int64_t size = platform::stream_size(file);
  in_place.size = size;
  if (size < 0) return;
  if (!make_sure_of_room(file, name, size)) {
    platform::stream_drop_clone(file);
    fatal(error_no_room_in_place, name);
  }
}

// see in_place.h
void in_place_arm(const KeySchedule& schedule) {
  in_place.schedule = &schedule;
  in_place.armed = true;
  fatal_calls_after_message(put_back);
}

// see in_place.h
void in_place_handed(std::uint8_t* blocks, std::size_t bytes) {
  in_place.pending = blocks;
  in_place.pending_bytes = bytes;
  in_place.pending_enciphered = false;
}

// see in_place.h
void in_place_enciphered() { in_place.pending_enciphered = true; }

// see in_place.h
void in_place_written(std::size_t bytes, const std::uint8_t last[block_bytes]) {
  in_place.written += static_cast<std::int64_t>(bytes);
  std::memcpy(in_place.last_block, last, block_bytes);
  in_place.pending = nullptr;
  in_place.pending_bytes = 0;
}

// see in_place.h
bool in_place_changed(std::uint64_t byte_count) {
  platform::Stream* file = in_place.file;
  if (file == nullptr || !platform::stream_sized(file)) return false;
  const auto n = static_cast<std::int64_t>(byte_count);
  return n != platform::stream_size_at_open(file) ||
         platform::stream_size(file) != encrypted_bytes(n);
}

// see in_place.h
void in_place_disarm() {
  in_place.armed = false;
  fatal_calls_after_message(nullptr);
}

// see in_place.h
void in_place_finish() {
  in_place_disarm();
  if (in_place.file != nullptr) platform::stream_drop_clone(in_place.file);
  secure_wipe(in_place.last_block, sizeof in_place.last_block);
}
