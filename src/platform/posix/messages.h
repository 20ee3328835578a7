// Inside the POSIX layer: what process_exit asks of the message stream beyond the
// msg_ calls of platform.h. Not part of the platform contract.
#pragma once

namespace platform::posix {

// Wipes the whole message buffer; called by process_exit after the last flush.
void messages_wipe();

}  // namespace platform::posix
