// The platform contract's backend hooks on Linux: each part's hooks, in the order their locks
// nest (listeners, then the pipe directory a bind looks up, then sealing), taken in that order
// before a fork and released in the reverse order after it.
#include "platform/linux/backend_lifecycle.h"

#include "platform/platform.h"

namespace sealpipe::platform {

void BackendAtLoad() {
  linux_backend::ListenersAtLoad();
  linux_backend::SealingAtLoad();
}

void BackendBeforeFork() noexcept {
  linux_backend::LockListenersBeforeFork();
  linux_backend::LockPipeDirectoryBeforeFork();
  linux_backend::LockSealingBeforeFork();
}

void BackendAfterForkInParent() noexcept {
  linux_backend::UnlockSealingInParent();
  linux_backend::UnlockPipeDirectoryAfterFork();
  linux_backend::UnlockListenersAfterFork();
}

void BackendAfterForkInChild() noexcept {
  linux_backend::ForgetThreadIdInForkedChild();
  linux_backend::RenewSealingInChild();
  linux_backend::UnlockPipeDirectoryAfterFork();
  linux_backend::ForgetListenersInForkedChild();
}

void BackendAtExit() noexcept { linux_backend::ListenersAtExit(); }

}  // namespace sealpipe::platform
