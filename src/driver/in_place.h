// The way back of an encryption in place: until the file is complete and closed,
// a failure puts it back byte for byte as it was, whatever the file system and
// whatever made a write fail. The file is NEVER rubbed out.
//
// The way back, chosen before the first write (in_place_prepare), is one of two:
// - a clone of the file, put back over it, where the file system can make one;
// - the encrypted part decrypted back in place, from the ciphertext on the file
//   and the input bytes the pass still holds, then the file cut back to its old
//   size; this runs from fatal before the schedule is wiped.
// Should the way back fail too, the messages after the error say which bytes of
// the file hold what.
//
// Module state: the file, its old size, how far the pass has written whole, and
// the blocks in flight; one run at a time.
// Calling order: in_place_prepare, in_place_arm before the vector's write, then
// for the blocks of each step in_place_handed, in_place_enciphered and
// in_place_written; last in_place_disarm or in_place_finish. Each write MUST be
// flushed before in_place_written is called for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blowfish.h"
#include "platform/platform.h"

// One more data block of a block-mapped file (ext2, ext3) can take up to three
// new indirect blocks with it (single, double and triple): whenever the pass
// needs new blocks, room for these is asked for too.
constexpr std::int64_t growth_metadata_blocks = 3;

// Makes sure of the room the pass and its way back need, or ends the run with
// error_no_room_in_place and the file untouched: the growth (8 or 16 bytes)
// reserved where the file system can, else its new blocks found free; where
// overwriting may take new blocks, or the file system cannot tell, the whole file
// found free, twice when no clone of it could be kept. Keeps a clone where the
// file system may copy on write. A file whose size cannot be told is not checked.
void in_place_prepare(platform::Stream* file, const char* name);

// From here a fatal error puts the file back. schedule MUST stay keyed until the
// run ends: the way back decrypts with it.
void in_place_arm(const KeySchedule& schedule);

// The source has handed out bytes input bytes at blocks (the count of a short last
// block), which the pass enciphers in place next and writes after what it has
// written.
void in_place_handed(std::uint8_t* blocks, std::size_t bytes);
// The blocks handed out last are now ciphertext.
void in_place_enciphered();
// bytes more are on the file whole (flushed), right after the last, ending with
// the cipher block last (the vector, the first time).
void in_place_written(std::size_t bytes, const std::uint8_t last[block_bytes]);

// RETURNS whether the file changed size under the pass (another program cut it or
// added to it): byte_count, the bytes the pass read, is not what it held, or it
// does not end where the pass ended it. False for a file whose size tells nothing.
bool in_place_changed(std::uint64_t byte_count);

// The file is to stay as it is now: no way back any more.
void in_place_disarm();
// The file is complete and closed: the way back is let go.
void in_place_finish();
