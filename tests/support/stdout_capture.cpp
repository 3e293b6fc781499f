#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "support/poll_until.h"
#include "support/text_lines.h"

namespace sealpipe::test {
namespace {

#if defined(_WIN32)
int DuplicateDescriptor(int fd) { return _dup(fd); }
int ReplaceDescriptor(int from, int onto) { return _dup2(from, onto); }
int CloseDescriptor(int fd) { return _close(fd); }
int OpenForAppend(const std::string& path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND, _S_IREAD | _S_IWRITE);
}
int ProcessId() { return _getpid(); }
#else
int DuplicateDescriptor(int fd) { return dup(fd); }
int ReplaceDescriptor(int from, int onto) { return dup2(from, onto); }
int CloseDescriptor(int fd) { return close(fd); }
int OpenForAppend(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}
int ProcessId() { return static_cast<int>(getpid()); }
#endif

std::atomic<int> active_captures{0};

// GoogleTest reports a failed assertion on stdout, which a capture sends to its file, and a
// test that replaces stdout again sends elsewhere: the report would be lost with the capture.
// While any capture is active, failures are repeated on stderr, which nothing here redirects.
class FailuresToStderr : public testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || active_captures.load() == 0) return;
    std::fprintf(stderr, "%s:%d: Failure (stdout captured)\n%s\n",
                 result.file_name() != nullptr ? result.file_name() : "unknown",
                 result.line_number(), result.message());
  }
};

void RepeatFailuresOnStderr() {
  static const bool appended = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStderr);
    return true;
  }();
  static_cast<void>(appended);
}

}  // namespace

StdoutCapture::StdoutCapture() {
  static std::atomic<unsigned> counter{0};
  RepeatFailuresOnStderr();
  path_ = testing::TempDir() + "sealpipe-stdout-" + std::to_string(ProcessId()) + "-" +
          std::to_string(counter.fetch_add(1)) + ".txt";
  // Whatever the test printed before must not end up in the capture.
  std::fflush(stdout);
  const int file = OpenForAppend(path_);
  if (file < 0) return;
  // Append mode: the writers' descriptor and our separate reads of the file by name never
  // share a file position, so reading while capturing cannot move where the next line lands.
  saved_stdout_ = DuplicateDescriptor(1);
  if (saved_stdout_ < 0 || ReplaceDescriptor(file, 1) < 0) {
    CloseDescriptor(file);
    if (saved_stdout_ >= 0) CloseDescriptor(saved_stdout_);
    saved_stdout_ = -1;
    return;
  }
  CloseDescriptor(file);
  active_ = true;
  active_captures.fetch_add(1);
}

StdoutCapture::~StdoutCapture() {
  const std::string text = Stop();
  // A failed count or a missing message says little by itself; the library's console lines of
  // the run (a sender that gave up, a server that dropped a connection) tell which side lost it.
  if (testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- the test failed; stdout it captured (%lu bytes) ----\n",
                 static_cast<unsigned long>(text.size()));
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (!text.empty() && text.back() != '\n') std::fputc('\n', stderr);
    std::fprintf(stderr, "---- end of captured stdout ----\n");
  }
  if (!path_.empty()) std::remove(path_.c_str());
}

std::string StdoutCapture::ReadCaptured() const {
  std::ifstream file(path_, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return WithoutCarriageReturns(raw);
}

std::string StdoutCapture::Text() const {
  if (!active_) return final_text_;
  std::fflush(stdout);
  return ReadCaptured();
}

bool StdoutCapture::WaitFor(const std::string& needle, size_t count,
                            std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return CountOccurrences(Text(), needle) >= count; }, timeout);
}

std::string StdoutCapture::Stop() {
  if (!active_) return final_text_;
  std::fflush(stdout);
  ReplaceDescriptor(saved_stdout_, 1);
  CloseDescriptor(saved_stdout_);
  saved_stdout_ = -1;
  active_ = false;
  active_captures.fetch_sub(1);
  final_text_ = ReadCaptured();
  return final_text_;
}

}  // namespace sealpipe::test
