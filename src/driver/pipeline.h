// The bulk of a pass, overlapped: a writer thread puts finished chunks out in
// order while the main thread reads and enciphers the next ones; when decrypting,
// worker threads decipher the chunks side by side.
//
// What reaches the output, and in which order, is what one thread would write.
// Only the main thread reads, takes signals and calls fatal; the other threads
// block every signal and touch nothing but the block sink (the writer), the
// chunk slots and the key schedule, which they only read.
// A write that fails stops the writer at once: nothing after it is written, and
// the run ends with the pass's bulk write error, in pipeline_finish or in place of
// any fatal error the main thread meets before it notices.
// Once started, the pipeline stops and joins its threads, and wipes the slots and
// the threads' stacks, in pipeline_finish or, on a fatal error, before fatal does
// anything else.
// The writer and one worker start with the pipeline, the other workers one at a
// time, as chunks are handed over that no running worker has taken up.
//
// Module state: the slots (each one chunk of the block source), the threads and
// their stacks, all static; only the parts ever used are touched and wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blowfish.h"
#include "platform/platform.h"
#include "safety/errors.h"

// At most this many deciphering workers, besides the writer.
constexpr int pipeline_max_workers = 8;
// Below this input size a pass stays on one thread: starting threads would cost
// more than they save. Measured with -d against the one-thread pass, with chunks
// of 256 KiB: from 1 MiB (4 chunks) on 3 CPUs or more the threads are faster; on 2
// CPUs, which the main thread, the writer and two workers share, only from about
// 1.5 MiB on, so there the limit is twice as high.
constexpr std::int64_t pipeline_min_input_bytes = 1024 * 1024;
constexpr std::int64_t pipeline_min_input_bytes_two_cpus = 2 * pipeline_min_input_bytes;

// RETURNS how many deciphering workers a pass should start besides the writer: 0
// when encrypting, one per usable CPU up to pipeline_max_workers when decrypting;
// or -1 for no threads at all: one CPU, an input below pipeline_min_input_bytes
// (pipeline_min_input_bytes_two_cpus on 2 CPUs) or not a regular file, an output
// not a regular file, or input and output one stream.
int pipeline_plan(bool decrypt, platform::Stream* input, platform::Stream* output);

// Starts the writer and, when workers is above 0, the first worker (the others as
// chunks queue up, to workers in all). The block sink MUST be set up for the
// output (block_sink_set_up_file): the writer writes through it. A failed write
// ends the run with write_error and dest. RETURNS false when those threads could
// not be started: then nothing runs, and the pass goes on alone.
bool pipeline_start(const KeySchedule& schedule, int workers, WriteError write_error,
                    const char* dest);

// RETURNS the next slot to fill (block_source_buffer_bytes: one chunk and what
// read_blocks_into reads with it), waiting while every slot is taken; nullptr once
// a write has failed.
std::uint8_t* pipeline_slot();

// Hands the slot from pipeline_slot over: bytes (whole blocks) to write as they
// are.
void pipeline_write(std::size_t bytes);

// Hands the slot from pipeline_slot over: bytes (whole blocks) of ciphertext to
// decipher in place and then write; chain is the cipher block before the first.
void pipeline_decipher_and_write(std::size_t bytes, const std::uint8_t chain[block_bytes]);

// Waits until everything handed over is written or a write has failed, then stops
// and joins the threads and wipes what they used. RETURNS only when every write
// was whole; else ends the run with write_error.
void pipeline_finish();
