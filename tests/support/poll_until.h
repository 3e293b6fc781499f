// Polling for a condition nothing signals (a file's removal, a pipe name coming or going, a line
// in a captured file): asked every few milliseconds until it holds or the generous limit runs
// out, so that only a hang decides the outcome, never how fast things are.
#ifndef SEALPIPE_TESTS_SUPPORT_POLL_UNTIL_H_
#define SEALPIPE_TESTS_SUPPORT_POLL_UNTIL_H_

#include <chrono>
#include <thread>

#include "support/generous_wait.h"

namespace sealpipe::test {

// True as soon as `condition()` is; false when it still was not when `timeout` ran out. The
// condition is asked at least once.
template <typename Condition>
bool PollUntil(Condition&& condition, std::chrono::milliseconds timeout = kGenerousWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_POLL_UNTIL_H_
