// Inside the POSIX layer: what process_exit asks of the streams. Not part of the
// platform contract.
#pragma once

namespace platform::posix {

// Flushes and closes every open stream and wipes every stream buffer, as stdio
// does with open streams at exit; called by process_exit.
void streams_release_all();

}  // namespace platform::posix
