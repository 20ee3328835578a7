// Private to the crypto module: the one zeroing it uses for its own temporaries.
// The module links nothing (not even the safety library), so it carries this
// small routine itself. Stores through a volatile pointer are observable
// behaviour, so the compiler may not drop them as dead stores the way it may
// drop a memset of a local that is about to go out of scope.
#pragma once

#include <cstddef>

namespace crypto_detail {

inline void crypto_wipe(void* data, std::size_t bytes) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) {
    p[i] = 0;
  }
}

}  // namespace crypto_detail
