// What a server handed to a test's handler, in the order it arrived, shared between the
// server's threads (which add) and the test (which waits and reads).
#ifndef SEALPIPE_TESTS_SUPPORT_MESSAGE_LOG_H_
#define SEALPIPE_TESTS_SUPPORT_MESSAGE_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "support/generous_wait.h"

namespace sealpipe::test {

template <typename Entry>
class MessageLog {
 public:
  // Appends one message and wakes every waiter. Safe from any number of threads.
  void Add(Entry entry) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      messages_.push_back(std::move(entry));
    }
    arrived_.notify_all();
  }

  size_t Count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_.size();
  }

  std::vector<Entry> Messages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }

  // Waits until at least `count` messages have arrived. False when the time-out ran out.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = kGenerousWait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Entry> messages_;
};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_MESSAGE_LOG_H_
