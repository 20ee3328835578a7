// The way back of an encryption in place: until the file is complete and closed,
// a failure puts it back byte for byte as it was, whatever the file system and
// whatever made a write fail. The file is never rubbed out.
//
// Two ways back, chosen before the first write (in_place_prepare):
// - a clone of the file (where the file system can make one, at no cost of
//   data), put back over the file;
// - where overwriting a block writes it where it is (ext4, XFS, tmpfs ...), the
//   encrypted part decrypted back in place, from the ciphertext on the file and
//   the few input bytes the pass still holds in memory, then the file cut back
//   to its old size. This needs the key schedule, so it runs from fatal before
//   the schedule is wiped (fatal_calls_after_message).
// Where neither can be promised, the run stops before the first write (476).
// Should the way back fail too (a disk that takes no more writes), the messages
// say exactly which bytes hold what.
//
// Module state: the file, its old size, how far the pass has written whole, and
// the blocks in flight; one run at a time. The pass reports each step:
// in_place_handed as blocks come from the source, in_place_written once they are
// on the file whole. Each write is flushed at once, so that a failure is met at
// the write that failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blowfish.h"
#include "platform/platform.h"

// One more data block of a block-mapped file (ext2, ext3) can take up to three
// new indirect blocks with it (single, double and triple): whenever the pass
// needs new blocks, room for these is asked for too.
constexpr std::int64_t growth_metadata_blocks = 3;

// Makes sure of the room the pass and its way back need, keeping a clone where
// the file system may copy on write, and reserves the growth; fatal 476 with the
// file untouched when the room is not there.
void in_place_prepare(platform::Stream* file, const char* name);

// From the vector's write on, a fatal error puts the file back (schedule: the
// key's, needed to decrypt back).
void in_place_arm(const KeySchedule& schedule);

// The source has handed out bytes input bytes (m for a short last block; 0 before
// the trailer) at blocks, which the pass enciphers in place next and writes after
// what it has written.
void in_place_handed(std::uint8_t* blocks, std::size_t bytes);
// The blocks handed out last are now ciphertext.
void in_place_enciphered();
// bytes more are on the file whole (flushed), right after the last, ending with
// the cipher block last (the vector, the first time).
void in_place_written(std::size_t bytes, const std::uint8_t last[block_bytes]);

// The file changed size under the pass (another program cut it or added to it):
// byte_count, the bytes the pass read, is not what it held, or it does not end
// where the pass ended it. False for a file whose size tells nothing.
bool in_place_changed(std::uint64_t byte_count);

// The file is to stay as it is now: no way back any more.
void in_place_disarm();
// The file is complete and closed: the way back is let go.
void in_place_finish();
