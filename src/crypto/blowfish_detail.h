// Not part of the module's contract: the chained forms with the portable byte
// extraction whatever the CPU offers, so that the tests cover the path that
// blowfish_cbc_encrypt and blowfish_cbc_decrypt take on CPUs without BMI1.
#pragma once

#include "crypto/blowfish.h"

namespace crypto_detail {

void blowfish_cbc_encrypt_portable(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                                   const std::uint8_t* input, std::uint8_t* output,
                                   std::size_t blocks);
void blowfish_cbc_decrypt_portable(const KeySchedule& schedule, std::uint8_t chain[block_bytes],
                                   const std::uint8_t* input, std::uint8_t* output,
                                   std::size_t blocks);

}  // namespace crypto_detail
