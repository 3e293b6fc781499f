// The one owner of a descriptor in the Linux backend. Every early return closes what it
// owns, so no path through a function has to remember a close() of its own.
#ifndef SEALPIPE_PLATFORM_LINUX_UNIQUE_FD_H_
#define SEALPIPE_PLATFORM_LINUX_UNIQUE_FD_H_

#include <unistd.h>

namespace sealpipe::platform::linux_backend {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes what it owns (EINTR from close is not retried: on Linux the descriptor is gone
  // either way) and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_UNIQUE_FD_H_
