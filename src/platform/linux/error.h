// The one place where the Linux backend turns errno into the Win32 error numbers of the
// platform contract.
#ifndef SEALPIPE_PLATFORM_LINUX_ERROR_H_
#define SEALPIPE_PLATFORM_LINUX_ERROR_H_

#include <cstdint>

namespace sealpipe::platform::linux_backend {

// The Win32 number for the situation `error` describes; 0 for 0. An errno without a Win32
// counterpart comes back as kApplicationErrorBit | errno, so it is still printed as itself.
uint32_t Win32ErrorFromErrno(int error) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_ERROR_H_
