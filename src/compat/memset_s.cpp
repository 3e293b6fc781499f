#include <cstring>

#include "sealpipe.h"

namespace {

constexpr size_t kMaxDestinationSize = 0x7FFFFFFF;
constexpr int kSuccess = 0;
constexpr int kInvalidArgument = 22;    // EINVAL
constexpr int kRangeError = 34;         // ERANGE
constexpr int kRangeErrorFilled = 162;  // ERANGE with the destination filled

}  // namespace

extern "C" SEALPIPE_API int memset_s(void* dest, size_t dest_max, int c, size_t count) {
  // The order of the tests matters: a zero count into a valid destination succeeds even when
  // dest_max is 0, and an oversized dest_max is reported before a null destination.
  if (dest_max <= kMaxDestinationSize && dest != nullptr && count <= dest_max) {
    if (count != 0) std::memset(dest, c, count);
    return kSuccess;
  }
  if (dest_max == 0 || dest_max > kMaxDestinationSize) return kRangeError;
  if (dest == nullptr) return kInvalidArgument;
  std::memset(dest, c, dest_max);
  return kRangeErrorFilled;
}
