// The platform contract's backend hooks on Linux: each part's hooks, in the order their locks
// nest (listeners, then the pipe directory a bind looks up, then sealing), taken in that order
// before a fork and released in the reverse order after it.
#include "platform/linux/backend_lifecycle.h"

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace sealpipe::platform {

namespace linux_backend {
namespace {

// Odd from the prepare hook to the parent's hook: a descriptor opened in that window, after
// the prepare hook ran, may still be copied by the fork.
std::atomic<uint64_t> fork_epoch{0};

}  // namespace

uint64_t ForkEpoch() noexcept { return fork_epoch.load(std::memory_order_acquire); }

bool MayHaveForkedCopy(uint64_t epoch_at_open) noexcept {
  return !ForkHandlersRegistered() || ForkEpoch() != epoch_at_open;
}

}  // namespace linux_backend

void BackendAtLoad() {
  linux_backend::ListenersAtLoad();
  linux_backend::SealingAtLoad();
}

void BackendBeforeFork() noexcept {
  linux_backend::fork_epoch.fetch_add(1, std::memory_order_acq_rel);
  linux_backend::LockListenersBeforeFork();
  linux_backend::LockPipeDirectoryBeforeFork();
  linux_backend::LockSealingBeforeFork();
}

void BackendAfterForkInParent() noexcept {
  linux_backend::UnlockSealingInParent();
  linux_backend::UnlockPipeDirectoryAfterFork();
  linux_backend::UnlockListenersAfterFork();
  linux_backend::fork_epoch.fetch_add(1, std::memory_order_acq_rel);
}

void BackendAfterForkInChild() noexcept {
  linux_backend::ForgetThreadIdInForkedChild();
  linux_backend::RenewSealingInChild();
  linux_backend::UnlockPipeDirectoryAfterFork();
  linux_backend::ForgetListenersInForkedChild();
}

void BackendAtExit() noexcept { linux_backend::ListenersAtExit(); }

}  // namespace sealpipe::platform
