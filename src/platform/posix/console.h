// Inside the POSIX layer: what the other parts ask of the console beyond the
// console_ and stdin_ calls of platform.h. Not part of the platform contract.
#pragma once

#include <cstddef>

namespace platform::posix {

// Installs the job-control handlers (SIGTSTP, SIGTTIN, SIGTTOU and SIGCONT), each
// unless ignored at start; called once, by interrupts_install.
void job_control_install();

// Hands over up to n bytes that the console has read from standard input and not
// yet given out, wiping them from its buffer. Returns the count.
std::size_t stdin_take_buffered(void* data, std::size_t n);

// Wipes the standard input buffer and closes the terminal's output; called by
// process_exit, after the terminal is restored.
void console_release();

}  // namespace platform::posix
