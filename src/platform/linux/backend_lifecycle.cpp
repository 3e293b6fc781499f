// The platform contract's backend hooks on Linux: each part's hooks, in the order their locks
// nest (listeners, then the pipe directory a bind looks up, then sealing), taken in that order
// before a fork and released in the reverse order after it.
#include "platform/linux/backend_lifecycle.h"

#include "platform/platform.h"

namespace sealpipe::platform {

void BackendAtLoad() {
  posix::ListenersAtLoad();
  posix::SealingAtLoad();
}

void BackendBeforeFork() noexcept {
  posix::LockListenersBeforeFork();
  posix::LockPipeDirectoryBeforeFork();
  posix::LockSealingBeforeFork();
}

void BackendAfterForkInParent() noexcept {
  posix::UnlockSealingInParent();
  posix::UnlockPipeDirectoryAfterFork();
  posix::UnlockListenersAfterFork();
}

void BackendAfterForkInChild() noexcept {
  posix::ForgetThreadIdInForkedChild();
  posix::RenewSealingInChild();
  posix::UnlockPipeDirectoryAfterFork();
  posix::ForgetListenersInForkedChild();
}

void BackendAtExit() noexcept { posix::ListenersAtExit(); }

bool ExitHasEndedOtherThreads() noexcept { return false; }

}  // namespace sealpipe::platform
