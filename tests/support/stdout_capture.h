// Standard output captured at the descriptor, for asserting the library's console lines.
//
// Everything that reaches descriptor 1 while a StdoutCapture lives goes to a temporary file
// instead: printf and fwrite from any thread, and writes straight to the descriptor. Unlike
// testing::internal::CaptureStdout, the text can be read while the capture goes on, which is
// what a test needs to wait for a line that a detached server thread prints some time after
// the event the test can see (an instance handler prints its exit line after closing the pipe).
//
// Text comes back through WithoutCarriageReturns (support/text_lines.h), and the helpers there
// read it.
//
// When the test has failed by the time the capture ends, its text is printed on stderr.
//
// One capture at a time per process. Start it before starting anything that prints, and end it
// (destructor or Stop) on the thread that started it.
#ifndef SEALPIPE_TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define SEALPIPE_TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "support/generous_wait.h"

namespace sealpipe::test {

class StdoutCapture {
 public:
  // Starts capturing; ok() tells whether the redirection could be set up.
  StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture();

  bool ok() const noexcept { return active_; }

  // Everything captured so far. Flushes stdout first, so text still in its buffer counts.
  std::string Text() const;

  // Waits until `needle` occurs at least `count` times in the captured text. False when the
  // generous time-out ran out first.
  bool WaitFor(const std::string& needle, size_t count = 1,
               std::chrono::milliseconds timeout = kGenerousWait) const;

  // Ends the capture, restoring stdout, and returns everything captured. Later calls return
  // the same text.
  std::string Stop();

 private:
  std::string ReadCaptured() const;

  bool active_ = false;
  int saved_stdout_ = -1;
  std::string path_;
  std::string final_text_;
};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_STDOUT_CAPTURE_H_
