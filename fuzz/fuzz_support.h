// Helpers shared by the fuzz targets. Each target compares the library with its own reading of
// the bytes, so these stay independent of the library's decoding.
#ifndef SEALPIPE_FUZZ_FUZZ_SUPPORT_H_
#define SEALPIPE_FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>

namespace sealpipe::fuzz {

// Stops the run as a finding when an invariant does not hold.
inline void Require(bool condition) {
  if (!condition) __builtin_trap();
}

inline uint32_t LittleEndian32(const uint8_t* bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace sealpipe::fuzz

#endif  // SEALPIPE_FUZZ_FUZZ_SUPPORT_H_
