// Threads of the Linux backend: detached std::threads, identified by their kernel thread id.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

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

void RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  pthread_atfork(prepare, parent, child);
}

}  // namespace sealpipe::platform
