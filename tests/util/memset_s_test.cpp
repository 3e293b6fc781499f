// The exported bounded fill, through the public header. The destination sits between canary
// bytes, so a result code can never pass while a byte outside the destination was written.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "sealpipe.h"

namespace {

constexpr size_t kGuardSize = 32;
constexpr size_t kDestinationSize = 16;
constexpr uint8_t kCanary = 0xA5;
constexpr uint8_t kUntouched = 0x5A;

// The destination with guards on both sides.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    bytes_.fill(kCanary);
    for (size_t i = 0; i < kDestinationSize; ++i) bytes_[kGuardSize + i] = kUntouched;
  }

  uint8_t* destination() { return bytes_.data() + kGuardSize; }

  // Checks that exactly the first `filled` destination bytes hold `fill` and nothing else
  // changed.
  void ExpectFilled(size_t filled, uint8_t fill) const {
    for (size_t i = 0; i < bytes_.size(); ++i) {
      uint8_t expected = kCanary;
      if (i >= kGuardSize && i < kGuardSize + kDestinationSize) {
        expected = i - kGuardSize < filled ? fill : kUntouched;
      }
      ASSERT_EQ(bytes_[i], expected)
          << "at offset " << static_cast<long>(i - kGuardSize) << " from the destination";
    }
  }

 private:
  std::array<uint8_t, kGuardSize + kDestinationSize + kGuardSize> bytes_;
};

constexpr size_t kLargestAccepted = 0x7FFFFFFF;
constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

struct FillCase {
  const char* name;
  bool null_destination;
  size_t dest_max;
  size_t count;
  int expected_code;
  size_t expected_filled;
};

// dest_max above the real 16 bytes is fine wherever the count, or the code, keeps the fill
// inside them: the guards prove that it does.
const FillCase kFillCases[] = {
    {"count 0 into dest_max 0 is a success", false, 0, 0, 0, 0},
    {"count 0 into a valid destination", false, kDestinationSize, 0, 0, 0},
    {"part of the destination", false, kDestinationSize, 5, 0, 5},
    {"the whole destination", false, kDestinationSize, kDestinationSize, 0, kDestinationSize},
    {"largest accepted dest_max", false, kLargestAccepted, kDestinationSize, 0, kDestinationSize},
    {"dest_max 0 with a count", false, 0, 1, 34, 0},
    {"dest_max 0 with a null destination", true, 0, 0, 34, 0},
    {"dest_max 0 with a null destination and a count", true, 0, 5, 34, 0},
    {"dest_max 0x80000000, count 0", false, kLargestAccepted + 1, 0, 34, 0},
    {"dest_max 0x80000000, count within", false, kLargestAccepted + 1, 4, 34, 0},
    {"dest_max 0x80000000, count beyond", false, kLargestAccepted + 1, kSizeMax, 34, 0},
    {"dest_max 0x80000000, null destination", true, kLargestAccepted + 1, 4, 34, 0},
    {"largest size_t dest_max", false, kSizeMax, 1, 34, 0},
    {"null destination, dest_max 10", true, 10, 5, 22, 0},
    {"null destination, dest_max 10, count 0", true, 10, 0, 22, 0},
    {"null destination, dest_max 10, count beyond", true, 10, 11, 22, 0},
    {"count 9 into dest_max 8", false, 8, 9, 162, 8},
    {"largest count into dest_max 8", false, 8, kSizeMax, 162, 8},
    {"count one past the whole destination", false, kDestinationSize, kDestinationSize + 1, 162,
     kDestinationSize},
};

TEST(MemsetSTest, ResultCodesAndWhatIsWritten) {
  constexpr int kFill = 0xC3;
  for (const FillCase& c : kFillCases) {
    SCOPED_TRACE(c.name);
    GuardedBuffer buffer;
    void* dest = c.null_destination ? nullptr : buffer.destination();
    EXPECT_EQ(memset_s(dest, c.dest_max, kFill, c.count), c.expected_code);
    buffer.ExpectFilled(c.expected_filled, static_cast<uint8_t>(kFill));
  }
}

TEST(MemsetSTest, FillsWithTheLow8BitsOfTheValue) {
  const int kValues[] = {0,
                         0x7F,
                         0x80,
                         0xFF,
                         0x100,
                         0x1234,
                         -1,
                         -128,
                         -256,
                         std::numeric_limits<int>::min(),
                         std::numeric_limits<int>::max()};
  for (int value : kValues) {
    SCOPED_TRACE(value);
    const uint8_t low_bits = static_cast<uint8_t>(static_cast<unsigned>(value) & 0xFFu);
    GuardedBuffer filled;
    EXPECT_EQ(memset_s(filled.destination(), kDestinationSize, value, 7), 0);
    filled.ExpectFilled(7, low_bits);
    // The partial fill after a too-large count uses the same byte.
    GuardedBuffer overflowed;
    EXPECT_EQ(memset_s(overflowed.destination(), 9, value, 10), 162);
    overflowed.ExpectFilled(9, low_bits);
  }
}

}  // namespace
