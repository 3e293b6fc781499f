// Threads of the Linux backend: detached std::threads, identified by their kernel thread id.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/error.h"
#include "platform/platform.h"

namespace sealpipe::platform {

uint32_t StartDetachedThread(ThreadEntry entry, void* argument) noexcept {
  if (entry == nullptr) {
    return kErrorInvalidParameter;
  }
  try {
    std::thread(entry, argument).detach();
    return kErrorSuccess;
  } catch (const std::system_error& error) {
    // pthread_create reports a lack of memory or of thread slots as EAGAIN; CreateThread calls
    // the same situation ERROR_NOT_ENOUGH_MEMORY, and the table keeps EAGAIN for busy pipes.
    const int code = error.code().value();
    return code == EAGAIN ? kErrorNotEnoughMemory : posix::Win32ErrorFromErrno(code);
  } catch (...) {
    // std::thread copies its arguments before the thread exists, so bad_alloc lands here with
    // the thread never started.
    return kErrorNotEnoughMemory;
  }
}

uint32_t CurrentThreadId() noexcept { return static_cast<uint32_t>(gettid()); }

namespace {

std::atomic<bool> fork_handlers_registered{false};

}  // namespace

bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  const bool registered = pthread_atfork(prepare, parent, child) == 0;
  if (registered) fork_handlers_registered.store(true, std::memory_order_release);
  return registered;
}

namespace posix {

bool ForkHandlersRegistered() noexcept {
  return fork_handlers_registered.load(std::memory_order_acquire);
}

}  // namespace posix

}  // namespace sealpipe::platform
