// Standard output of the Linux backend. The console shows UTF-8, which is also the ANSI code
// page here, so lines need no conversion.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace sealpipe::platform {

void WriteStandardOutput(const char* data, size_t size) noexcept {
  // One fwrite per call: stdio locks the stream for the whole call, so lines of concurrent
  // threads never interleave, and the host's own printf output keeps its place among them. No
  // fflush: hosts and benchmarks redirect stdout, and a flush per line would turn every
  // connection into a write(2).
  std::fwrite(data, 1, size, stdout);
}

bool StandardOutputCanStall() noexcept {
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0) return false;
  if (S_ISREG(status.st_mode)) return false;
  // /dev/null and /dev/zero (character devices 1:3 and 1:5) take everything at once.
  if (S_ISCHR(status.st_mode) && major(status.st_rdev) == 1 &&
      (minor(status.st_rdev) == 3 || minor(status.st_rdev) == 5)) {
    return false;
  }
  return true;
}

}  // namespace sealpipe::platform
