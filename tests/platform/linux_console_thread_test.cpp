// Console lines and detached threads of the Linux backend.
#if !defined(_WIN32)

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/text_conversion.h"
#include "console/console.h"
#include "platform/platform.h"
#include "support/run_together.h"

namespace sealpipe::platform {
namespace {

TEST(PosixConsole, LinesOfAnyLengthArePrintedWhole) {
  // The frame adds six characters, so a body of 511 makes a line of 517; the lengths step over 512
  // one at a time and then go far past it.
  for (const size_t length : {0u, 1u, 511u, 512u, 513u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string body(length, 'n');
    testing::internal::CaptureStdout();
    ::sealpipe::ConsolePrint("<%s|%d>\n", body.c_str(), 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<" + body + "|42>\n");
  }
}

TEST(PosixConsole, LinesOfConcurrentThreadsDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  testing::internal::CaptureStdout();
  test::RunTogether(kThreads, [](int thread) {
    // Each thread repeats one letter of its own, 'a' for number 0 and 'd' for number 3, so a line
    // pieced together from two threads shows two letters.
    const std::string body(700, static_cast<char>('a' + thread));
    for (int line = 0; line < kLinesEach; ++line) {
      ::sealpipe::ConsolePrint("%s\n", body.c_str());
    }
  });
  std::istringstream printed(testing::internal::GetCapturedStdout());
  int lines = 0;
  for (std::string line; std::getline(printed, line); ++lines) {
    // The length comes first: it catches cut or joined lines, and it guarantees that line[0]
    // exists for the letter check.
    ASSERT_EQ(line.size(), 700u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line " << lines;
  }
  // The loop only judges lines that arrived; the total, 4 * 200 = 800, catches lost ones.
  EXPECT_EQ(lines, kThreads * kLinesEach);
}

TEST(PosixConsole, TextIsShownInUtf8) {
  EXPECT_EQ(::sealpipe::WideToAnsi(u""), "");
  EXPECT_EQ(::sealpipe::WideToAnsi(u"\\\\.\\pipe\\x"), "\\\\.\\pipe\\x");
  // One character each of two, three and four UTF-8 bytes. The last is a surrogate pair in UTF-16
  // and must come out as a single four-byte sequence.
  EXPECT_EQ(::sealpipe::WideToAnsi(u"caf\u00e9 \u65e5 \U0001F600"),
            "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80");
}

TEST(PosixThread, DetachedThreadRunsEntryWithItsArgument) {
  struct Report {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    uint32_t contract_id = 0;
    uint32_t kernel_id = 0;
  } report;

  ASSERT_EQ(StartDetachedThread(
                [](void* argument) {
                  auto* target = static_cast<Report*>(argument);
                  const uint32_t contract_id = CurrentThreadId();
                  const uint32_t kernel_id = static_cast<uint32_t>(gettid());
                  std::lock_guard<std::mutex> lock(target->mutex);
                  target->contract_id = contract_id;
                  target->kernel_id = kernel_id;
                  target->finished = true;
                  // Notifying with the mutex held keeps the waiter from returning, and so from
                  // destroying the report on its stack, while notify_one still uses it.
                  target->done.notify_one();
                },
                &report),
            kErrorSuccess);
  std::unique_lock<std::mutex> lock(report.mutex);
  // The predicate also covers a thread that finished before this wait began, whose notification
  // nobody heard.
  ASSERT_TRUE(
      report.done.wait_for(lock, std::chrono::seconds(30), [&] { return report.finished; }));
  EXPECT_EQ(report.contract_id, report.kernel_id);
  // A different id from the caller's shows that the entry did not simply run inline.
  EXPECT_NE(report.contract_id, CurrentThreadId());
  EXPECT_EQ(CurrentThreadId(), static_cast<uint32_t>(gettid()));
}

TEST(PosixThread, MissingEntryStartsNothing) {
  EXPECT_EQ(StartDetachedThread(nullptr, nullptr), kErrorInvalidParameter);
}

}  // namespace
}  // namespace sealpipe::platform

#endif  // !defined(_WIN32)
