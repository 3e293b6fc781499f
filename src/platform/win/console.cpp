// Standard output of the Win32 backend, in the ANSI code page.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace sealpipe::platform {

void WriteStandardOutput(const char* data, size_t size) noexcept {
  // The CRT locks the stream for each fwrite, so one call per line keeps lines of concurrent
  // threads whole.
  std::fwrite(data, 1, size, stdout);
}

bool StandardOutputCanStall() noexcept {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  // Disk files and the NUL device never keep a writer waiting; pipes and consoles can.
  const DWORD type = GetFileType(output);
  if (type == FILE_TYPE_PIPE) return true;
  DWORD mode = 0;
  return type == FILE_TYPE_CHAR && GetConsoleMode(output, &mode) != 0;
}

bool WriteStandardErrorWithin(const char* data, size_t size, uint32_t) noexcept {
  // stderr is unbuffered: the note goes out now, or the stream has failed.
  return std::fwrite(data, 1, size, stderr) == size;
}

}  // namespace sealpipe::platform
