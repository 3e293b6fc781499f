/*
 * Helpers for the end-to-end tests: code page check, path conversion, readiness wait and a guard
 * against hangs. The guard runs work on a detached thread and waits on a future, ending the whole
 * process on a timeout.
 */
#include "e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "support/generous_wait.h"
#include "support/pipe_readiness.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sealpipe::test::e2e {

bool AnsiCodePageIsExpected() {
#if defined(_WIN32)
  return GetACP() == 1252;
#else
  return true;
#endif
}

std::wstring WidePath(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

void RunOrFailOnHang(const std::function<void()>& work, const std::string& what) {
  // Shared with the thread, so the promise lives until both sides have let go of it.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  // Detached: a hung thread cannot be joined, and the process ends right below in that case.
  std::thread([work, finished] {
    work();
    finished->set_value();
  }).detach();
  if (done.wait_for(kGenerousWait) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return within " << kGenerousWait.count()
                  << " ms: a deadlock";
    // _Exit runs no destructors or exit handlers and need not flush, so the failure text is
    // written out first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

bool WaitUntilServed(const std::string& pipe) { return test::WaitUntilServed(AnsiToWide(pipe)); }

}  // namespace sealpipe::test::e2e
