/*
 * Drives a client pipe end call by call: opening with retries, writing in chosen pieces and
 * reading until an error. SendAndClose chains the opening and the writing. ReadUntilFailureWithin
 * runs ReadUntilFailure on a detached thread and waits for it on state that both sides own.
 * Failures come back as platform error codes.
 */
#include "support/raw_pipe_client.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace sealpipe::test {

uint32_t OpenWhenServed(const std::u16string& name, platform::PipeHandle* pipe,
                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const uint32_t error = platform::OpenPipe(name, pipe);
    // Success leaves here too; only a missing or busy pipe is tried again.
    if (error != platform::kErrorFileNotFound && error != platform::kErrorPipeBusy) return error;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the attempt, so even a zero time-out tries the pipe once.
    if (now >= deadline) return error;
    if (error == platform::kErrorPipeBusy) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // The result is ignored because the next OpenPipe decides: another client may take the free
      // instance first. Less than a millisecond left truncates to 0, so at least 1 is passed.
      platform::WaitForPipe(name, static_cast<uint32_t>(std::max<int64_t>(1, left.count())));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

uint32_t WriteInPieces(platform::PipeHandle& pipe, const std::vector<uint8_t>& bytes,
                       const std::vector<uint32_t>& piece_sizes) {
  size_t offset = 0;
  size_t piece = 0;
  while (offset < bytes.size()) {
    size_t end = bytes.size();
    // Ten bytes with sizes {3, 4} end their pieces at 3, 7 and 10. A size of 0 writes nothing.
    if (piece < piece_sizes.size()) end = std::min(bytes.size(), offset + piece_sizes[piece]);
    ++piece;
    while (offset < end) {
      uint32_t written = 0;
      const uint32_t error = platform::WritePipe(pipe, bytes.data() + offset,
                                                 static_cast<uint32_t>(end - offset), &written);
      if (error != platform::kErrorSuccess) return error;
      // A success that wrote nothing would otherwise repeat this loop forever.
      if (written == 0) return platform::kErrorBrokenPipe;
      offset += written;
    }
  }
  return platform::kErrorSuccess;
}

uint32_t SendAndClose(const std::u16string& name, const std::vector<uint8_t>& bytes,
                      const std::vector<uint32_t>& piece_sizes) {
  platform::PipeHandle pipe;
  const uint32_t error = OpenWhenServed(name, &pipe);
  if (error != platform::kErrorSuccess) return error;
  return WriteInPieces(pipe, bytes, piece_sizes);
}

ReadToEnd ReadUntilFailure(platform::PipeHandle& pipe) {
  constexpr uint32_t kEmptyReadsBeforeGivingUp = 10000;
  ReadToEnd result;
  uint8_t buffer[4096];
  uint32_t empty_in_a_row = 0;
  for (;;) {
    uint32_t delivered = 0;
    const uint32_t error = platform::ReadPipe(pipe, buffer, sizeof(buffer), &delivered);
    // Bytes are kept before the error is looked at, so data delivered along with kErrorMoreData or
    // a failure is not lost.
    result.bytes.insert(result.bytes.end(), buffer,
                        buffer + std::min<size_t>(delivered, sizeof(buffer)));
    if (error != platform::kErrorSuccess && error != platform::kErrorMoreData) {
      result.final_error = error;
      return result;
    }
    if (delivered == 0) {
      ++result.empty_reads;
      // Only an unbroken run of empty reads counts towards the limit; any data resets it.
      if (++empty_in_a_row >= kEmptyReadsBeforeGivingUp) return result;
    } else {
      empty_in_a_row = 0;
    }
  }
}

BoundedRead ReadUntilFailureWithin(platform::PipeHandle pipe, std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    ReadToEnd read;
    platform::PipeHandle pipe;
  };
  // Shared ownership, because after a time-out the caller returns while the thread still uses the
  // mutex and the pipe.
  auto shared = std::make_shared<Shared>();
  shared->pipe = std::move(pipe);
  std::thread([shared] {
    // Read without the mutex: wait_for must reacquire it to return, so holding it here would
    // defeat the time-out.
    ReadToEnd read = ReadUntilFailure(shared->pipe);
    // Closed before done is set, so a caller that gets the result knows this end is already
    // closed.
    shared->pipe.Close();
    {
      std::lock_guard<std::mutex> guard(shared->mutex);
      shared->read = std::move(read);
      shared->done = true;
    }
    shared->finished.notify_all();
  }).detach();

  BoundedRead result;
  std::unique_lock<std::mutex> lock(shared->mutex);
  // The predicate also covers a thread that finished before the wait began, whose notification
  // nobody heard.
  if (shared->finished.wait_for(lock, timeout, [&] { return shared->done; })) {
    result.read = std::move(shared->read);
  } else {
    result.timed_out = true;
  }
  return result;
}

bool IsPeerGone(uint32_t error) {
  return error == platform::kErrorBrokenPipe || error == platform::kErrorPipeNotConnected;
}

}  // namespace sealpipe::test
