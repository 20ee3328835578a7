// The module-level state that one run leaves behind, put back as a fresh process
// has it, for test and fuzz harnesses that run the driver's phases many times in
// one process: the safety state (safety_state.h), the fake's streams released and
// the scanners at 1.
#pragma once

#include "driver/options.h"
#include "platform/fake/fake_platform.h"
#include "safety_state.h"

inline void reset_run_state() {
  reset_safety_state();
  fake::release_streams();
  reset_scanners();
}
