// Win32 named pipes: the server instances of the listener and the client connections.
#include <windows.h>

#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

// Matches the request and reply sizes the core reads with; a larger write blocks until the peer
// has read enough of it, which is what keeps a slow reader from growing the kernel's queue.
constexpr DWORD kPipeBufferSize = 4096;

const wchar_t* WideName(const std::u16string& name) noexcept {
  return reinterpret_cast<const wchar_t*>(name.c_str());
}

HANDLE NativeHandle(const PipeHandle& pipe) noexcept { return static_cast<HANDLE>(pipe.native()); }

// A failed call that leaves no error behind must still not read as success to the caller.
uint32_t LastErrorOfFailedCall() noexcept {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

}  // namespace

void PipeHandle::Close() noexcept {
  if (native_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(native_));
    native_ = nullptr;
  }
}

uint32_t CreatePipeInstance(const std::u16string& name, PipeHandle* instance,
                            bool /*first_instance*/) noexcept {
  if (instance == nullptr) return kErrorInvalidParameter;
  if (!IsValidPipePath(name)) return kErrorInvalidName;
  // Remote clients are refused because these pipes only ever join processes of one desktop;
  // without the flag a pipe is reachable over SMB by anyone the default DACL lets in.
  HANDLE handle = CreateNamedPipeW(
      WideName(name), PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastErrorOfFailedCall();
  *instance = PipeHandle(handle);
  return kErrorSuccess;
}

uint32_t ConnectPipeInstance(PipeHandle& instance, uint32_t /*timeout_ms*/) noexcept {
  if (!instance.IsValid()) return ERROR_INVALID_HANDLE;
  // A client may have opened the instance between its creation and this call. Windows then
  // fails with ERROR_PIPE_CONNECTED (still a usable connection), or with ERROR_NO_DATA when
  // that client has already written and closed; its bytes stay readable, so both codes pass
  // through unchanged for the caller to decide.
  if (ConnectNamedPipe(NativeHandle(instance), nullptr)) return kErrorSuccess;
  return LastErrorOfFailedCall();
}

uint32_t FlushPipe(PipeHandle& pipe, uint32_t /*timeout_ms*/) noexcept {
  if (!pipe.IsValid()) return ERROR_INVALID_HANDLE;
  if (FlushFileBuffers(NativeHandle(pipe))) return kErrorSuccess;
  return LastErrorOfFailedCall();
}

uint32_t DisconnectPipeInstance(PipeHandle& instance) noexcept {
  if (!instance.IsValid()) return ERROR_INVALID_HANDLE;
  if (DisconnectNamedPipe(NativeHandle(instance))) return kErrorSuccess;
  return LastErrorOfFailedCall();
}

uint32_t OpenPipe(const std::u16string& name, PipeHandle* client) noexcept {
  if (client == nullptr) return kErrorInvalidParameter;
  // CreateFileW normalises "\\.\pipe\..\C:\x" into a path to a file, and it opens an existing
  // file for writing just as it opens a pipe. The name is therefore checked before Win32 sees
  // it, never after.
  if (!IsValidPipePath(name)) return kErrorInvalidName;
  HANDLE handle = CreateFileW(WideName(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastErrorOfFailedCall();
  *client = PipeHandle(handle);
  return kErrorSuccess;
}

uint32_t WaitForPipe(const std::u16string& name, uint32_t timeout_ms) noexcept {
  if (!IsValidPipePath(name)) return kErrorInvalidName;
  // Success only means an instance was free at that moment; another client can take it before
  // the caller's CreateFileW, which then fails with ERROR_PIPE_BUSY again.
  if (WaitNamedPipeW(WideName(name), timeout_ms)) return kErrorSuccess;
  return LastErrorOfFailedCall();
}

uint32_t ReadPipe(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                  uint32_t /*timeout_ms*/) noexcept {
  DWORD delivered = 0;
  uint32_t result = kErrorSuccess;
  if (!pipe.IsValid()) {
    result = ERROR_INVALID_HANDLE;
  } else if (!ReadFile(NativeHandle(pipe), buffer, size, &delivered, nullptr)) {
    // ERROR_MORE_DATA is a partial success: `delivered` holds the first part of the message.
    result = LastErrorOfFailedCall();
  }
  if (bytes_read != nullptr) *bytes_read = delivered;
  return result;
}

uint32_t WritePipe(PipeHandle& pipe, const void* data, uint32_t size, uint32_t* bytes_written,
                   uint32_t /*timeout_ms*/) noexcept {
  DWORD accepted = 0;
  uint32_t result = kErrorSuccess;
  if (!pipe.IsValid()) {
    result = ERROR_INVALID_HANDLE;
  } else if (!WriteFile(NativeHandle(pipe), data, size, &accepted, nullptr)) {
    result = LastErrorOfFailedCall();
  }
  if (bytes_written != nullptr) *bytes_written = accepted;
  return result;
}

void CancelPipeIo(PipeHandle& /*pipe*/) noexcept {}

void RemovePipeName(const std::u16string& /*name*/) noexcept {}

uint32_t ConnectionBudget() noexcept { return 1u << 20; }

}  // namespace sealpipe::platform
