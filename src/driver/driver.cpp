// see driver.h
#include "driver/driver.h"

#include "crypto/blowfish.h"
#include "driver/key.h"
#include "driver/options.h"
#include "driver/passes.h"
#include "driver/run.h"
#include "platform/platform.h"
#include "safety/fatal.h"

namespace {

RunOptions options;
// Page-aligned so that locking it out of swap takes whole pages of its own.
alignas(4096) KeySchedule schedule;

void start_up(int argc, char** argv) {
  run_start_up(argc, argv);
  platform::interrupts_install();
  platform::memory_lock(&schedule, sizeof schedule);
  set_defaults(options);
  // An error or an interrupt can end the run while the -k/-p text or a typed
  // entry is still here, before the key phase has wiped it.
  wipe_on_fatal(options.key_text, sizeof options.key_text);
}

}  // namespace

void driver_main(int argc, char** argv) {
  start_up(argc, argv);
  read_command_line(argc, argv, options);
  set_up_key(options, schedule);
  run_passes(options, schedule);
}
