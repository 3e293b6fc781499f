#include "support/pseudo_random_bytes.h"

namespace sealpipe::test {

std::vector<uint8_t> PseudoRandomBytes(size_t size, uint32_t seed) {
  // xorshift32: enough variety for payloads and malformed input, and reproducible without
  // <random>'s implementation-defined distributions.
  uint32_t state = seed != 0 ? seed : 0x9E3779B9u;
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace sealpipe::test
