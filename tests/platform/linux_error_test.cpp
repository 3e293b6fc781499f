// The errno table of the Linux backend: the Win32 numbers the core prints and branches on.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/linux/error.h"
#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

TEST(PosixErrorTable, SituationsMapToTheirWin32Numbers) {
  // Several errno values share one number, so the mapping cannot be reversed. ENOENT and
  // ECONNREFUSED both read as "file not found": a socket file without a listener counts as no
  // pipe.
  const struct {
    int error;
    uint32_t win32;
  } cases[] = {
      {0, kErrorSuccess},
      {ENOENT, kErrorFileNotFound},
      {ECONNREFUSED, kErrorFileNotFound},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {ENOMEM, kErrorNotEnoughMemory},
      {EINVAL, kErrorInvalidParameter},
      {EPIPE, kErrorBrokenPipe},
      {ECONNRESET, kErrorBrokenPipe},
      {ETIMEDOUT, kErrorSemTimeout},
      {ENAMETOOLONG, kErrorInvalidName},
      {EAGAIN, kErrorPipeBusy},
      {ENOTCONN, kErrorPipeNotConnected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_backend::Win32ErrorFromErrno(c.error), c.win32) << "errno " << c.error;
  }
}

TEST(PosixErrorTable, UnmappedErrnoKeepsItsValueUnderTheApplicationBit) {
  // None of these four has a row in the table above, so they take the fallback.
  for (const int error : {EXDEV, EDOM, ERANGE, ESPIPE}) {
    const uint32_t win32 = linux_backend::Win32ErrorFromErrno(error);
    EXPECT_EQ(win32 & kApplicationErrorBit, kApplicationErrorBit) << "errno " << error;
    // With the bit cleared exactly the errno must remain: EDOM, 33 on Linux, comes back as the bit
    // plus 33, and the original error can still be read from the number.
    EXPECT_EQ(win32 & ~kApplicationErrorBit, static_cast<uint32_t>(error));
  }
}

}  // namespace
}  // namespace sealpipe::platform

#endif  // !defined(_WIN32)
