// The leaf below every layer: the byte order of the file format and the wipe.
// Header only, no state, nothing of the project included, so that crypto (which
// links nothing) and the platform (which sits below safety) share the one copy.
//
// Byte order: every 32-bit word the program stores or reads as bytes (the halves
// of a cipher block, the words of an MD5 digest, the values that seed the entropy
// pool) goes least significant byte first, whatever the CPU.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>  // memcpy; explicit_bzero, where the C library has it

// The four bytes at p as a word, p[0] least significant. On a little-endian CPU
// this is a plain copy, which the compiler turns into one load; assembling bytes
// there makes GCC build the word byte by byte, dozens of instructions per block.
[[gnu::always_inline]] inline std::uint32_t load_le32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
}

// Stores v at p[0..3], least significant byte first.
[[gnu::always_inline]] inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  }
}

// Sets n bytes at data to zero in a way the compiler may not drop, also when the
// bytes are never read again (a memset of a local about to go out of scope is a
// dead store it may remove). explicit_bzero where the C library has it (the build
// finds out, QUILLANE_HAVE_EXPLICIT_BZERO), else stores through a volatile
// pointer, which are observable behaviour. A null data or an n of 0 does nothing.
inline void secure_wipe(void* data, std::size_t n) {
  if (data == nullptr || n == 0) return;
#if defined(QUILLANE_HAVE_EXPLICIT_BZERO) && QUILLANE_HAVE_EXPLICIT_BZERO
  explicit_bzero(data, n);
#else
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
#endif
}
