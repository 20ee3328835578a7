// The module state of the safety library that one test leaves behind, put back as
// a fresh process has it: the fake platform emptied, the clean-up registry and the
// buffers to wipe empty, no interrupt hold, nothing called by a fatal exit, the
// program name set.
#pragma once

#include "platform/fake/fake_platform.h"
#include "safety/fatal.h"

inline void reset_safety_state() {
  fake::reset();
  wipe_on_fatal_clear();
  fatal_forget_output();
  hold_interrupts(false);
  fatal_calls_first(nullptr);
  fatal_calls_after_message(nullptr);
  set_program_name("quillane");
}
