// see progress.h
#include "io/progress.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr const char* const unit_names[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
// The last index of unit_names: the scaling loop in format_size stops here, so the divisor never
// passes 1024^5.
constexpr int largest_unit = 5;
constexpr std::uint64_t centis_per_second = 100;
constexpr std::uint64_t seconds_per_hour = 3600;
// That is 359999 seconds; one more would need three digits for the hours.
constexpr std::uint64_t longest_time_left = 100 * seconds_per_hour - 1;  // 99:59:59

// A size in at most 4 figures and its unit: "1023 B", "1.50 KiB", "15.0 MiB".
void format_size(char* out, std::size_t capacity, std::uint64_t bytes) {
  int unit = 0;
  std::uint64_t divisor = 1;
  // Tests the quotient, so each size gets the largest unit it fills once: 1536 bytes give 1536,
  // then 1, and stop at KiB with divisor 1024.
  while (unit < largest_unit && bytes / divisor >= progress_unit_bytes) {
    divisor *= progress_unit_bytes;
    ++unit;
  }
  const std::uint64_t whole = bytes / divisor;
  // The rest is below divisor (at most 2^50): times 100 it still fits.
  const std::uint64_t rest = bytes % divisor;
  const char* name = unit_names[unit];
  if (unit == 0 || whole >= 100) {
    std::snprintf(out, capacity, "%llu %s", static_cast<unsigned long long>(whole), name);
  } else if (whole >= 10) {
    std::snprintf(out, capacity, "%llu.%llu %s", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(rest * 10 / divisor), name);
  } else {
    // Two digits with a leading zero: 1075 bytes leave a rest of 51, 5100 / 1024 is 4, and the
    // text must read "1.04 KiB", not "1.4 KiB".
    std::snprintf(out, capacity, "%llu.%02llu %s", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(rest * 100 / divisor), name);
  }
}

void format_time_left(char* out, std::size_t capacity, std::uint64_t left,
                      std::int64_t bytes_per_second) {
  // Takes in progress_rate_unknown (-1) as well as a stalled pass (0), which would divide by zero
  // below.
  if (bytes_per_second <= 0) {
    std::snprintf(out, capacity, "--:--");
    return;
  }
  const std::uint64_t rate = static_cast<std::uint64_t>(bytes_per_second);
  // Rounds up without forming left + rate - 1, which could wrap: 1000 bytes at 300 a second are 3
  // + 1 = 4 seconds.
  const std::uint64_t seconds = left / rate + (left % rate != 0 ? 1 : 0);
  if (seconds > longest_time_left) {
    std::snprintf(out, capacity, "--:--");
  } else if (seconds >= seconds_per_hour) {
    std::snprintf(out, capacity, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(out, capacity, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
}

unsigned percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || done >= total) return 100;
  constexpr std::uint64_t hundred = 100;
  // Above UINT64_MAX / 100 the product could wrap, so total is divided instead. That quotient is
  // cut, so a done just below a huge total can come out as 100; the next line holds it at 99.
  const std::uint64_t percent =
      total <= UINT64_MAX / hundred ? done * hundred / total : done / (total / hundred);
  return static_cast<unsigned>(percent < hundred ? percent : hundred - 1);
}

struct Sample {
  std::uint32_t elapsed;  // centiseconds since the start of the pass
  std::uint64_t done;
};

struct Progress {
  // False before a start, after a stop, and when progress_start found that nothing can be drawn.
  bool active = false;
  std::uint64_t total = 0;
  std::uint32_t start = 0;
  std::uint32_t due = 0;  // elapsed time of the next step that does anything
  Sample samples[progress_rate_samples] = {};
  std::size_t count = 0;  // samples held, up to progress_rate_samples
  std::size_t next = 0;   // where the next sample goes (the oldest once full)
};
Progress progress;

// Bytes per second from the oldest sample held up to now. Slot 0 is the oldest until the ring is
// full, then the slot about to be overwritten. 600 MiB over 400 centiseconds give 150 MiB/s.
std::int64_t rate_since_oldest(const Sample& now) {
  const Sample& oldest =
      progress.samples[progress.count < progress_rate_samples ? 0 : progress.next];
  const std::uint32_t centis = now.elapsed - oldest.elapsed;
  // No time passed, or done went backwards: the difference would divide by zero or wrap.
  if (centis == 0 || now.done < oldest.done) return progress_rate_unknown;
  const std::uint64_t bytes = now.done - oldest.done;
  return static_cast<std::int64_t>(bytes <= UINT64_MAX / centis_per_second
                                       ? bytes * centis_per_second / centis
                                       : bytes / centis * centis_per_second);
}

void add_sample(const Sample& sample) {
  progress.samples[progress.next] = sample;
  progress.next = (progress.next + 1) % progress_rate_samples;
  if (progress.count < progress_rate_samples) ++progress.count;
}

}  // namespace

// see progress.h
std::size_t progress_format(char* out, std::size_t columns, std::uint64_t done, std::uint64_t total,
                            std::int64_t bytes_per_second) {
  // Raising total keeps total - done below from wrapping.
  if (done > total) total = done;
  char percent[8], done_text[16], total_text[16], rate[24], left[16];
  std::snprintf(percent, sizeof percent, "%3u%%", percent_of(done, total));
  format_size(done_text, sizeof done_text, done);
  format_size(total_text, sizeof total_text, total);
  if (bytes_per_second == progress_rate_unknown) {
    std::snprintf(rate, sizeof rate, "-- B/s");
  } else {
    // Two bytes are held back for the "/s" appended next.
    format_size(rate, sizeof rate - 2, static_cast<std::uint64_t>(bytes_per_second));
    std::strcat(rate, "/s");
  }
  format_time_left(left, sizeof left, total - done, bytes_per_second);

  const std::size_t capacity = progress_line_bytes + 1;
  // The longest form first; each later one leaves out one more field.
  for (int form = 0; form < 4; ++form) {
    int length = 0;
    switch (form) {
      case 0:
        length = std::snprintf(out, capacity, "%s  %s of %s  %s  %s left", percent, done_text,
                               total_text, rate, left);
        break;
      case 1:
        length = std::snprintf(out, capacity, "%s  %s of %s  %s left", percent, done_text,
                               total_text, left);
        break;
      case 2: length = std::snprintf(out, capacity, "%s  %s left", percent, left); break;
      default: length = std::snprintf(out, capacity, "%s", percent); break;
    }
    // The length excludes the NUL, so a form that fills the columns exactly is taken; the next try
    // overwrites one that is too long.
    if (length > 0 && static_cast<std::size_t>(length) <= columns) {
      return static_cast<std::size_t>(length);
    }
  }
  out[0] = '\0';
  return 0;
}

// see progress.h
void progress_start(std::int64_t total_bytes) {
  // Drops the samples of an earlier pass, even when this one stays inactive.
  progress = Progress{};
  // Into a pipe or a file no line can ever be drawn: the steps then cost nothing.
  if (total_bytes <= 0 || !platform::msg_is_terminal()) return;
  progress.active = true;
  progress.total = static_cast<std::uint64_t>(total_bytes);
  progress.start = platform::clock_centis();
  progress.due = progress_delay_centis;
  // Gives the first line drawn a rate: the average since the start.
  add_sample(Sample{0, 0});
}

// see progress.h
void progress_step(std::uint64_t done_bytes) {
  if (!progress.active) return;
  // Unsigned subtraction stays right when the clock wraps: start 4294967290 and a reading of 10
  // give 16.
  const std::uint32_t elapsed = platform::clock_centis() - progress.start;
  if (elapsed < progress.due) return;
  // Counted from this step, not from the old due time, so a slow chunk is not followed by a burst
  // of redraws.
  progress.due = elapsed + progress_interval_centis;
  const Sample now{elapsed, done_bytes};
  // Must come before add_sample, which overwrites the oldest sample once the ring is full. The
  // sample is added even if no line can be drawn, so the rate is current when drawing resumes.
  const std::int64_t rate = rate_since_oldest(now);
  add_sample(now);
  // Asked at every step: the job may have gone to the background meanwhile, or
  // the terminal changed its width.
  const int columns = platform::msg_status_columns();
  if (columns <= 0) return;
  char line[progress_line_bytes + 1];
  const std::size_t length =
      progress_format(line, static_cast<std::size_t>(columns), done_bytes, progress.total, rate);
  platform::msg_status(line, length);
}

// see progress.h
void progress_stop() {
  // A pass that never became active has no line to clear, and a second stop does nothing.
  if (progress.active) platform::msg_status_clear();
  progress.active = false;
}
