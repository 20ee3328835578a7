// The bulk of a pass, overlapped. A writer thread puts finished chunks out in
// order, one stream_write each, while the main thread reads and enciphers the next
// ones; when decrypting, worker threads decipher the chunks side by side (CBC
// decryption of a chunk needs only its own cipher blocks and the one before).
//
// The main thread alone reads, takes signals and calls fatal: the other threads
// block every signal, never call fatal and touch nothing but the output stream
// (the writer), the chunk slots and the key schedule, which they only read. Once
// started, the pipeline stops and joins its threads, and wipes the slots and the
// threads' stacks, in pipeline_finish or, on a fatal error, before fatal does
// anything else. What reaches the output, and in which order, is what the one
// thread would write; a write that fails stops the writer at once, so that nothing
// after it is written, and the run ends with the line of the bulk write that the
// pass gave (fatal's "Error writing to <dest>"): in pipeline_finish, or, when the
// main thread meets a fatal error (an interrupt) after the write failed but
// before it noticed, instead of that error, as on one thread, where the failed
// write would have ended the run first.
//
// The writer and one worker start with the pipeline; the other workers one at a
// time, as chunks are handed over that no running worker has taken up, so that a
// short input starts no more threads than it has chunks.
//
// Module state: the slots (each one chunk of the block source), the threads and
// their stacks, all static; only the parts ever used are touched and wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blowfish.h"
#include "platform/platform.h"

// At most this many deciphering workers, besides the writer.
constexpr int pipeline_max_workers = 8;
// Below this input size a pass stays on one thread: starting threads would cost
// more than they save. Measured with -d against the one-thread pass: from 1 MiB
// (4 chunks) on 3 CPUs or more the threads are faster; on 2 CPUs, which the main
// thread, the writer and two workers share, only from about 1.5 MiB on, so there
// the limit is twice as high.
constexpr std::int64_t pipeline_min_input_bytes = 1024 * 1024;
constexpr std::int64_t pipeline_min_input_bytes_two_cpus = 2 * pipeline_min_input_bytes;

// How many threads a pass should start: -1 for none (one CPU, a small or
// non-regular input, an output that is not a regular file, whose writes could
// block for ever), else the number of deciphering workers besides the writer: 0
// when encrypting, one per usable CPU up to pipeline_max_workers when decrypting.
int pipeline_plan(bool decrypt, platform::Stream* input, platform::Stream* output);

// Starts the writer for output and, when workers is above 0, the first worker
// (the others as chunks queue up, to workers in all). A failed write is reported
// with write_line and dest. False when those could not be started (the pass then
// goes on alone; nothing runs).
bool pipeline_start(platform::Stream* output, const KeySchedule& schedule, int workers,
                    int write_line, const char* dest);

// The next slot to fill: block_source_buffer_bytes, room for one chunk
// (block_source_chunk_bytes) and what read_blocks_into reads with it. Waits while
// every slot is taken. nullptr once a write has failed: nothing more can be
// written.
std::uint8_t* pipeline_slot();

// Hands the slot from pipeline_slot over: bytes (whole blocks) of output to write
// as they are.
void pipeline_write(std::size_t bytes);

// Hands the slot over as bytes of ciphertext to decipher in place and then write.
// chain is the cipher block before the first (the vector for the first chunk).
void pipeline_decipher_and_write(std::size_t bytes, const std::uint8_t chain[block_bytes]);

// Waits until everything handed over is written or a write has failed, then stops
// and joins the threads and wipes what they used. Returns when every write was
// whole; else ends the run with the write's line.
void pipeline_finish();
