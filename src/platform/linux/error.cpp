#include "platform/linux/error.h"

#include <cerrno>

#include "platform/platform.h"

namespace sealpipe::platform::linux_backend {
namespace {

// Win32 numbers that only this table needs; the ones the core branches on live in platform.h.
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorCantResolveFilename = 1921;

struct ErrnoMapping {
  int error;
  uint32_t win32;
};

// Each row names the Win32 error a Windows build reports in the same situation, so that a
// diagnostic reads the same on both platforms. EAGAIN only reaches the table from a
// non-blocking connect to a full listen queue (reads and writes handle it themselves), which
// is the situation Win32 calls ERROR_PIPE_BUSY. A refused connection means nobody listens on
// the socket: to a client that is a pipe that does not exist.
constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, kErrorFileNotFound},
    {ECONNREFUSED, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EADDRINUSE, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOTSOCK, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {ENOBUFS, kErrorNotEnoughMemory},
    {EROFS, kErrorWriteProtect},
    {ENOSYS, kErrorNotSupported},
    {EOPNOTSUPP, kErrorNotSupported},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ECONNRESET, kErrorBrokenPipe},
    {ECONNABORTED, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {ETIMEDOUT, kErrorSemTimeout},
    {ENAMETOOLONG, kErrorInvalidName},
    {EBUSY, kErrorBusy},
    {EAGAIN, kErrorPipeBusy},
    {ENOTCONN, kErrorPipeNotConnected},
    {EISCONN, kErrorPipeConnected},
    {EINTR, kErrorOperationAborted},
    {EIO, kErrorIoDevice},
    {ELOOP, kErrorCantResolveFilename},
};

}  // namespace

uint32_t Win32ErrorFromErrno(int error) noexcept {
  if (error == 0) {
    return kErrorSuccess;
  }
  for (const ErrnoMapping& mapping : kErrnoTable) {
    if (mapping.error == error) {
      return mapping.win32;
    }
  }
  return kApplicationErrorBit | static_cast<uint32_t>(error);
}

}  // namespace sealpipe::platform::linux_backend
