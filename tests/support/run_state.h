// The module-level state that one run leaves behind, put back as a fresh process
// has it, for test and fuzz harnesses that run the driver's phases many times in
// one process: the fake platform emptied (its streams released), the scanners at
// 1, the clean-up registry empty, no interrupt hold, the program name set.
#pragma once

#include "crypto/blowfish.h"
#include "driver/options.h"
#include "platform/fake/fake_platform.h"
#include "safety/fatal.h"

inline void reset_run_state() {
  fake::reset();
  fake::release_streams();
  reset_scanners();
  fatal(register_schedule, static_cast<KeySchedule*>(nullptr));
  fatal(register_stream, static_cast<platform::Stream*>(nullptr));
  fatal(register_name, OutputName{""});
  hold_interrupts(false);
  fatal_calls_first(nullptr);
  set_program_name("quillane");
}
