// Detached Win32 threads.
#include <windows.h>

#include <new>

#include "platform/platform.h"
#include "platform/win/pipe_end.h"

namespace sealpipe::platform {
namespace {

struct ThreadStart {
  ThreadEntry entry;
  void* argument;
};

// noexcept: an exception escaping `entry` must end the process here, as it would from a
// std::thread, instead of unwinding into the system's thread start code.
DWORD WINAPI RunDetachedThread(LPVOID cell) noexcept {
  const ThreadStart start = *static_cast<ThreadStart*>(cell);
  delete static_cast<ThreadStart*>(cell);
  start.entry(start.argument);
  return 0;
}

}  // namespace

uint32_t StartDetachedThread(ThreadEntry entry, void* argument) noexcept {
  if (entry == nullptr) return kErrorInvalidParameter;
  auto* cell = new (std::nothrow) ThreadStart{entry, argument};
  if (cell == nullptr) return kErrorNotEnoughMemory;
  HANDLE thread = CreateThread(nullptr, 0, RunDetachedThread, cell, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    delete cell;
    return error != ERROR_SUCCESS ? error : kErrorNotEnoughMemory;
  }
  // Nobody joins these threads; keeping the handle would only pin the thread object after exit.
  CloseHandle(thread);
  return kErrorSuccess;
}

uint32_t CurrentThreadId() noexcept { return GetCurrentThreadId(); }

// Windows has no fork: nothing to register, and no backend state to carry across one. At exit
// (or unload) only the events kept for the next pipe ends go.
bool RegisterForkHandlers(void (*)(), void (*)(), void (*)()) noexcept { return true; }

void BackendAtLoad() {}

void BackendBeforeFork() noexcept {}

void BackendAfterForkInParent() noexcept {}

void BackendAfterForkInChild() noexcept {}

void BackendAtExit() noexcept { RetireSpareEnds(); }

}  // namespace sealpipe::platform
