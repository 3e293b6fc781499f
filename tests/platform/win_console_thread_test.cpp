// Win32-only checks of console output and threads that depend on the backend's own buffers and
// on the system's thread ids.
#if defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "codec/text_conversion.h"
#include "console/console.h"
#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

TEST(WinConsole, LinesOfAnyLengthArePrintedWhole) {
  // Lengths step across 512 and go far past it. The fixed text adds six characters, so a body of
  // 511 prints 517 and an empty one prints just "<|42>" and the newline. Output cut short would
  // lose the closing "|42>", which the comparison catches.
  for (size_t length : {0u, 1u, 511u, 512u, 513u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string body(length, 'n');
    ::testing::internal::CaptureStdout();
    ::sealpipe::ConsolePrint("<%s|%d>\n", body.c_str(), 42);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "<" + body + "|42>\n");
  }
}

TEST(WinThread, DetachedThreadRunsWithItsOwnSystemThreadId) {
  // Lives on this test's stack while a thread that cannot be joined writes to it, so the test must
  // not return before `finished` is set.
  struct Report {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    uint32_t contract_id = 0;
    DWORD system_id = 0;
  } report;

  ASSERT_EQ(StartDetachedThread(
                [](void* argument) {
                  auto* target = static_cast<Report*>(argument);
                  const uint32_t contract_id = CurrentThreadId();
                  const DWORD system_id = GetCurrentThreadId();
                  std::lock_guard<std::mutex> lock(target->mutex);
                  target->contract_id = contract_id;
                  target->system_id = system_id;
                  target->finished = true;
                  // Notified with the mutex still held: the waiting test cannot wake, return and
                  // destroy the condition variable during this call.
                  target->done.notify_one();
                },
                &report),
            kErrorSuccess);

  std::unique_lock<std::mutex> lock(report.mutex);
  // The predicate covers a thread that finished before this wait began, as well as spurious
  // wakeups.
  report.done.wait(lock, [&report] { return report.finished; });
  EXPECT_EQ(report.contract_id, report.system_id);
  EXPECT_NE(report.contract_id, CurrentThreadId());
  EXPECT_EQ(CurrentThreadId(), GetCurrentThreadId());
}

}  // namespace
}  // namespace sealpipe::platform

#endif  // defined(_WIN32)
