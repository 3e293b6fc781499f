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
    return code == EAGAIN ? kErrorNotEnoughMemory : linux_backend::Win32ErrorFromErrno(code);
  } catch (...) {
    // std::thread copies its arguments before the thread exists, so bad_alloc lands here with
    // the thread never started.
    return kErrorNotEnoughMemory;
  }
}

namespace {

std::atomic<bool> fork_handlers_registered{false};

// gettid is a system call every time, and every connection prints its thread's id. A thread's
// id never changes, but for the thread that forks: in the child it is a new thread, whose cached
// id the fork hook forgets. Without the hook nothing is cached.
thread_local uint32_t cached_thread_id = 0;

}  // namespace

uint32_t CurrentThreadId() noexcept {
  if (!fork_handlers_registered.load(std::memory_order_acquire)) {
    return static_cast<uint32_t>(gettid());
  }
  if (cached_thread_id == 0) cached_thread_id = static_cast<uint32_t>(gettid());
  return cached_thread_id;
}

bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  const bool registered = pthread_atfork(prepare, parent, child) == 0;
  if (registered) fork_handlers_registered.store(true, std::memory_order_release);
  return registered;
}

namespace linux_backend {

bool ForkHandlersRegistered() noexcept {
  return fork_handlers_registered.load(std::memory_order_acquire);
}

void ForgetThreadIdInForkedChild() noexcept { cached_thread_id = 0; }

}  // namespace linux_backend

}  // namespace sealpipe::platform
