// The progress of a long pass, on the terminal's status line (platform.h): how
// far (percent, bytes of bytes), how fast, how long still, as in
//   " 45%  1.35 GiB of 3.00 GiB  150 MiB/s  0:12 left"
//
// progress_start(total) begins a pass over total bytes; progress_step(done),
// called after each chunk with the bytes done so far, reads the clock and, once
// the pass has run for progress_delay_centis, draws the line again every
// progress_interval_centis; progress_stop() erases it. A pass shorter than the
// delay shows nothing. Nothing is drawn either when total is 0 or less (a size
// that cannot be told), when the message stream is not a terminal (then no step
// even reads the clock), or whenever the platform says no line may be drawn now
// (a dumb terminal, a job in the background).
//
// The rate is that of the last progress_rate_samples steps taken at the interval
// (4 s), so that a stop or a slower stretch shows soon; the time left is what is
// left at that rate, rounded up to the second.
//
// Module state: one pass's start, its next step and the samples of the rate.
// Called on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t progress_delay_centis = 100;
constexpr std::uint32_t progress_interval_centis = 25;
constexpr std::size_t progress_rate_samples = 16;

void progress_start(std::int64_t total_bytes);
void progress_step(std::uint64_t done_bytes);
void progress_stop();

// ---- the line's text

constexpr std::int64_t progress_rate_unknown = -1;
constexpr std::uint64_t progress_unit_bytes = 1024;  // one unit is this many of the next below
// The longest line progress_format writes, without its NUL.
constexpr std::size_t progress_line_bytes = 96;

// Sizes below 1024 bytes are shown in bytes ("1023 B"); from 1024 in the largest
// binary unit up to PiB that they fill once (KiB, MiB, GiB, TiB, PiB), with three
// figures ("1.00 KiB", "15.0 MiB", "150 GiB") or four ("1023 KiB"), cut, not
// rounded, so that the figures never run ahead of the bytes.
//
// Writes the line for done of total bytes at bytes_per_second (or
// progress_rate_unknown) into out (progress_line_bytes + 1 bytes) and returns its
// length: the longest form that fits in columns. Dropped in turn as the columns
// shrink: the rate, then the bytes, then the time left; 0 when not even the
// percentage fits. The percentage is cut too: 100% only once done reaches
// total. The time left is M:SS below an hour, H:MM:SS up to 99:59:59, "--:--"
// beyond or when the rate is unknown or 0. Done beyond total counts as the total.
std::size_t progress_format(char* out, std::size_t columns, std::uint64_t done, std::uint64_t total,
                            std::int64_t bytes_per_second);
