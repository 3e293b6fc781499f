#include "support/pipe_readiness.h"

#include "platform/platform.h"
#include "support/poll_until.h"

namespace sealpipe::test {

bool WaitUntilServed(const std::u16string& name, std::chrono::milliseconds timeout) {
  // A missing pipe makes the wait return at once, so it is asked again after a pause.
  return PollUntil([&] { return platform::WaitForPipe(name, 1000) == platform::kErrorSuccess; },
                   timeout);
}

}  // namespace sealpipe::test
