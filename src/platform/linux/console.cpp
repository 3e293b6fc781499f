// Standard output of the Linux backend. The console shows UTF-8, which is also the ANSI code
// page here, so lines need no conversion.
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

// What StandardOutputCanStall last found. The check costs a system call, and the console makes
// it where it matters (when it decides whether a server needs a writer thread), so a write only
// reads the answer.
std::atomic<bool> output_can_stall{false};

// Writes all of `data` to `descriptor`, going on after signals and partial writes.
bool WriteAll(int descriptor, const char* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

void WriteStandardOutput(const char* data, size_t size) noexcept {
  if (!output_can_stall.load(std::memory_order_relaxed)) {
    // One fwrite per call: stdio locks the stream for the whole call, so lines of concurrent
    // threads never interleave, and the host's own printf output keeps its place among them.
    // No fflush: hosts and benchmarks redirect stdout, and a flush per line would turn every
    // connection into a write(2).
    std::fwrite(data, 1, size, stdout);
    return;
  }
  // A write to a stream that stalls waits for its reader. Through stdio it would wait holding
  // the stream's lock, which exit takes to flush stdout (the C++ streams' flush does so before
  // the C library's own): a process could not exit before the reader read. So the bytes go
  // straight to the descriptor, after what the host had printed first. One write(2) keeps a
  // line whole against other writers of the stream (whole up to PIPE_BUF bytes on a pipe).
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, data, size);
}

bool StandardOutputCanStall() noexcept {
  struct stat status;
  bool can_stall = true;
  if (fstat(STDOUT_FILENO, &status) != 0 || S_ISREG(status.st_mode)) {
    can_stall = false;
  } else if (S_ISCHR(status.st_mode) && major(status.st_rdev) == 1 &&
             (minor(status.st_rdev) == 3 || minor(status.st_rdev) == 5)) {
    // /dev/null and /dev/zero (character devices 1:3 and 1:5) take everything at once.
    can_stall = false;
  }
  output_can_stall.store(can_stall, std::memory_order_relaxed);
  return can_stall;
}

bool WriteStandardErrorWithin(const char* data, size_t size, uint32_t timeout_ms) noexcept {
  pollfd stream{STDERR_FILENO, POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&stream, 1, timeout_ms > 0x7fffffff ? -1 : static_cast<int>(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (stream.revents & POLLOUT) == 0) return false;
  // Room for a short note now means the write does not wait (pipes take up to PIPE_BUF bytes
  // at once), unless another thread fills the stream first.
  return WriteAll(STDERR_FILENO, data, size);
}

}  // namespace sealpipe::platform
