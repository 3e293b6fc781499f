// Reproducible bytes for payloads, keys and malformed input: the same size and seed always give
// the same bytes, on every platform, and different seeds give unrelated ones, so that a lost,
// repeated or reordered part of a message shows up in a comparison.
#ifndef SEALPIPE_TESTS_SUPPORT_PSEUDO_RANDOM_BYTES_H_
#define SEALPIPE_TESTS_SUPPORT_PSEUDO_RANDOM_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sealpipe::test {

std::vector<uint8_t> PseudoRandomBytes(size_t size, uint32_t seed);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_PSEUDO_RANDOM_BYTES_H_
