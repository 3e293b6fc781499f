// A point in time that a whole operation must finish by, handed down to each wait as the time
// that is left.
#ifndef SEALPIPE_UTIL_DEADLINE_H_
#define SEALPIPE_UTIL_DEADLINE_H_

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace sealpipe {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline Never() noexcept { return Deadline(Clock::time_point::max()); }
  static Deadline After(uint32_t milliseconds) noexcept {
    if (milliseconds == platform::kWaitInfinite) return Never();
    return Deadline(Clock::now() + std::chrono::milliseconds(milliseconds));
  }
  static Deadline At(Clock::time_point when) noexcept { return Deadline(when); }

  bool IsNever() const noexcept { return when_ == Clock::time_point::max(); }
  bool Expired() const noexcept { return !IsNever() && Clock::now() >= when_; }

  // What is left, in whole milliseconds rounded up (so a wait never ends just before the
  // deadline), capped at `cap`; kWaitInfinite for a deadline that never comes.
  uint32_t RemainingMs(uint32_t cap = platform::kWaitInfinite) const noexcept {
    if (IsNever()) return cap;
    const auto left = when_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const uint64_t bounded = static_cast<uint64_t>(ms) < cap ? static_cast<uint64_t>(ms) : cap;
    return bounded >= platform::kWaitInfinite ? platform::kWaitInfinite - 1
                                              : static_cast<uint32_t>(bounded);
  }

 private:
  explicit Deadline(Clock::time_point when) noexcept : when_(when) {}
  Clock::time_point when_;
};

}  // namespace sealpipe

#endif  // SEALPIPE_UTIL_DEADLINE_H_
