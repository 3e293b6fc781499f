// Time in the Linux backend's waits: the clock, and the growing intervals of what has to be
// polled because no event reports it.
#ifndef SEALPIPE_PLATFORM_LINUX_WAIT_TIME_H_
#define SEALPIPE_PLATFORM_LINUX_WAIT_TIME_H_

#include <time.h>

#include <chrono>

namespace sealpipe::platform::linux_backend {

using Clock = std::chrono::steady_clock;
using Nanoseconds = std::chrono::nanoseconds;
constexpr Nanoseconds kNoEnd = Nanoseconds::max();

constexpr std::chrono::microseconds kFirstPollInterval{200};

void SleepFor(Nanoseconds duration) noexcept;
// `wait` as ppoll's limit in `storage`, or null for kNoEnd (no limit).
const timespec* PollLimit(Nanoseconds wait, timespec* storage) noexcept;
// The interval after `interval`: doubled, up to a few milliseconds.
Nanoseconds NextPollInterval(Nanoseconds interval) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_WAIT_TIME_H_
