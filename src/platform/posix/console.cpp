// Console output of the Linux backend. The console shows UTF-8, which is also the ANSI code
// page here, so text needs no conversion beyond leaving UTF-16.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

// Long enough for every line the library prints; longer ones go through the heap.
constexpr size_t kLineBufferSize = 512;

}  // namespace

void ConsolePrint(const char* format, ...) noexcept {
  if (format == nullptr) {
    return;
  }
  char line[kLineBufferSize];
  va_list arguments;
  va_start(arguments, format);
  va_list retry_arguments;
  va_copy(retry_arguments, arguments);
  const int length = std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (length < 0) {
    va_end(retry_arguments);
    return;
  }
  // One fwrite per line: stdio locks the stream for the whole call, so lines of concurrent
  // threads never interleave. No fflush: hosts and benchmarks redirect stdout, and a flush per
  // line would turn every connection into a write(2).
  const size_t size = static_cast<size_t>(length);
  if (size < sizeof(line)) {
    std::fwrite(line, 1, size, stdout);
  } else if (char* long_line = static_cast<char*>(std::malloc(size + 1))) {
    std::vsnprintf(long_line, size + 1, format, retry_arguments);
    std::fwrite(long_line, 1, size, stdout);
    std::free(long_line);
  } else {
    // Out of memory: the cut line still says more than no line.
    std::fwrite(line, 1, sizeof(line) - 1, stdout);
  }
  va_end(retry_arguments);
}

std::string ConsoleText(const std::u16string& text) noexcept {
  try {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
      return std::string();
    }
    const int units = static_cast<int>(text.size());
    const int bytes = Utf16ToAnsiBytes(text.data(), units, nullptr, 0);
    if (bytes <= 0) {
      return std::string();
    }
    std::string converted(static_cast<size_t>(bytes), '\0');
    const int written = Utf16ToAnsiBytes(text.data(), units, converted.data(), bytes);
    converted.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return converted;
  } catch (...) {
    return std::string();
  }
}

}  // namespace sealpipe::platform
