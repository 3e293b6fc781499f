// Sleeps and poll intervals of the Linux backend.
#include "platform/linux/wait_time.h"

#include <algorithm>
#include <cerrno>

namespace sealpipe::platform::linux_backend {
namespace {

// Splits nanosecond durations into the timespec that nanosleep and ppoll take, and stretches
// polling intervals up to this cap.
constexpr std::chrono::microseconds kLongestPollInterval{5000};

}  // namespace

void SleepFor(Nanoseconds duration) noexcept {
  if (duration.count() <= 0) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
  // nanosleep writes the unslept time back, so a signal resumes the sleep instead of restarting
  // it; any other error ends it.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// The result points into `storage`, which must outlive its use; kNoEnd leaves `storage` unwritten.
const timespec* PollLimit(Nanoseconds wait, timespec* storage) noexcept {
  if (wait == kNoEnd) {
    return nullptr;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  storage->tv_sec = static_cast<time_t>(seconds.count());
  // Only the part below a second, as tv_nsec must stay under 1000000000: 1.5 s gives 1 and
  // 500000000.
  storage->tv_nsec = static_cast<long>((wait - seconds).count());
  return storage;
}

Nanoseconds NextPollInterval(Nanoseconds interval) noexcept {
  // From 200 us: 400, 800, 1600, 3200, then 5000 instead of 6400.
  return std::min<Nanoseconds>(interval * 2, kLongestPollInterval);
}

}  // namespace sealpipe::platform::linux_backend
