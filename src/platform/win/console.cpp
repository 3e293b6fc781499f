// Console lines on standard output, in the ANSI code page.
#include <windows.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace sealpipe::platform {

void ConsolePrint(const char* format, ...) noexcept {
  if (format == nullptr) return;
  // The CRT locks the stream for each fwrite, so formatting first and writing once is what keeps
  // lines of concurrent instance threads whole. Most lines fit the stack buffer; a longer one
  // (a long pipe name) is formatted again into the heap rather than cut.
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  va_list retry;
  va_copy(retry, arguments);
  const int length = std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (length >= 0 && static_cast<size_t>(length) < sizeof(line)) {
    std::fwrite(line, 1, static_cast<size_t>(length), stdout);
  } else if (length > 0) {
    const size_t capacity = static_cast<size_t>(length) + 1;
    std::unique_ptr<char[]> long_line(new (std::nothrow) char[capacity]);
    if (long_line != nullptr &&
        std::vsnprintf(long_line.get(), capacity, format, retry) == length) {
      std::fwrite(long_line.get(), 1, static_cast<size_t>(length), stdout);
    } else {
      // Out of memory: a cut line still tells more than none.
      std::fwrite(line, 1, sizeof(line) - 1, stdout);
    }
  }
  va_end(retry);
}

std::string ConsoleText(const std::u16string& text) noexcept {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return std::string();
  const auto* units = reinterpret_cast<const wchar_t*>(text.data());
  const int units_size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_ACP, 0, units, units_size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  try {
    std::string converted(static_cast<size_t>(needed), '\0');
    const int written =
        WideCharToMultiByte(CP_ACP, 0, units, units_size, &converted[0], needed, nullptr, nullptr);
    if (written <= 0) return std::string();
    converted.resize(static_cast<size_t>(written));
    return converted;
  } catch (...) {
    return std::string();
  }
}

}  // namespace sealpipe::platform
