// Standard output replaced by a pipe that a thread of the test reads as it fills, for tests of
// the console's writer: a pipe is a stream that can stall, so a server (or a test holding the
// writer) sends lines through the writer's queue, and a reader that keeps up lets them all
// through. Unlike a StdoutCapture, which writes to a file, nothing reaches the text before the
// writer has written it.
//
// One at a time per process; construct and destroy it on the same thread, with no writer
// running across either.
#ifndef SEALPIPE_TESTS_SUPPORT_DRAINED_STDOUT_H_
#define SEALPIPE_TESTS_SUPPORT_DRAINED_STDOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace sealpipe::test {

class DrainedStdout {
 public:
  // With `draining` false nobody reads the pipe until StartDraining: a stdout that stalls.
  explicit DrainedStdout(bool draining = true);
  DrainedStdout(const DrainedStdout&) = delete;
  DrainedStdout& operator=(const DrainedStdout&) = delete;
  ~DrainedStdout();

  bool ok() const noexcept { return active_; }

  // Starts reading the pipe, if nothing does yet.
  void StartDraining();

  // Bytes in the pipe that nobody has read yet.
  size_t Unread() const;

  // Restores stdout, reads what is left in the pipe and returns everything that came through,
  // "\r\n" folded to "\n". Later calls return the same text.
  std::string Stop();

 private:
  void Drain();

  bool active_ = false;
  int saved_stdout_ = -1;
#if defined(_WIN32)
  void* saved_handle_ = nullptr;
  void* read_end_ = nullptr;
#else
  int read_end_ = -1;
#endif
  std::thread reader_;
  std::string text_;
};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_DRAINED_STDOUT_H_
