// Conversions between the process's ANSI code page and UTF-16.
#include <windows.h>

#include "platform/platform.h"

namespace sealpipe::platform {

// Negative sizes are refused rather than passed on: Win32 reads -1 as "up to the terminator",
// which would let a length bug turn into a read past the caller's buffer.

int AnsiToUtf16Units(const char* ansi, int ansi_size, char16_t* wide, int wide_capacity) noexcept {
  if (ansi == nullptr || ansi_size <= 0) return 0;
  if (wide == nullptr || wide_capacity <= 0) {
    return MultiByteToWideChar(CP_ACP, 0, ansi, ansi_size, nullptr, 0);
  }
  return MultiByteToWideChar(CP_ACP, 0, ansi, ansi_size, reinterpret_cast<wchar_t*>(wide),
                             wide_capacity);
}

// MB_ERR_INVALID_CHARS makes both the query and the conversion fail (ERROR_NO_UNICODE_TRANSLATION)
// on a byte sequence the code page has no character for, where flags 0 would put in a default.
int AnsiToUtf16UnitsExact(const char* ansi, int ansi_size, char16_t* wide,
                          int wide_capacity) noexcept {
  if (ansi == nullptr || ansi_size <= 0) return 0;
  if (wide == nullptr || wide_capacity <= 0) {
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi, ansi_size, nullptr, 0);
  }
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi, ansi_size,
                             reinterpret_cast<wchar_t*>(wide), wide_capacity);
}

int Utf16ToAnsiBytes(const char16_t* wide, int wide_size, char* ansi, int ansi_capacity) noexcept {
  if (wide == nullptr || wide_size <= 0) return 0;
  const auto* units = reinterpret_cast<const wchar_t*>(wide);
  if (ansi == nullptr || ansi_capacity <= 0) {
    return WideCharToMultiByte(CP_ACP, 0, units, wide_size, nullptr, 0, nullptr, nullptr);
  }
  return WideCharToMultiByte(CP_ACP, 0, units, wide_size, ansi, ansi_capacity, nullptr, nullptr);
}

}  // namespace sealpipe::platform
