#include "support/pipe_readiness.h"

#include <thread>

#include "platform/platform.h"

namespace sealpipe::test {

bool WaitUntilServed(const std::u16string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A missing pipe makes the wait return at once, so it is asked again after a pause.
  while (platform::WaitForPipe(name, 1000) != platform::kErrorSuccess) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace sealpipe::test
