// Inside the POSIX layer, below every other part of it: the descriptors that were
// not handed to the run, and the names that lead to them. Descriptors 0 to 2 that
// are closed when the program starts are pointed at /dev/null before main runs.
// Not part of the platform contract.
#pragma once

namespace platform::posix {

// fd MUST be one the platform opened for itself (the signal wake pipe, the
// terminal's output); a negative fd is ignored.
void note_own_descriptor(int fd);

// Returns true when fd was not handed to the run by whoever started it: one of 0
// to 2 that was closed at start, or one noted with note_own_descriptor.
bool descriptor_not_given(int fd);

// Returns the number of the descriptor of ours that name spells ("/dev/stdin",
// "/dev/stdout", "/dev/stderr", "/dev/fd/N", "/proc/self/fd/N",
// "/proc/thread-self/fd/N", "/proc/<this process>/fd/N"), else -1.
int descriptor_named(const char* name);

// Returns true when name reaches a descriptor for which descriptor_not_given
// holds, through its own spelling or through symbolic links that end at such an
// entry: file-system calls then answer as for a name that leads nowhere.
bool name_leads_nowhere(const char* name);

}  // namespace platform::posix
