// The ANSI code page of the Linux backend is UTF-8, converted by the library's one UTF codec so
// that a text means the same here as in every other conversion. All three functions follow the
// sizing rule of MultiByteToWideChar: a query without an output buffer returns the count a
// conversion would write, and a conversion that does not fit fails with 0 rather than handing
// back a cut text.
#include <climits>
#include <string_view>

#include "platform/platform.h"
#include "util/utf.h"

namespace sealpipe::platform {
namespace {

// Turns a codec count into the contract's int result: 0 for failure and for a count beyond int
// (three bytes a unit can exceed it for the largest inputs).
int ToResult(size_t count) noexcept {
  return count == utf::kFailed || count > INT_MAX ? 0 : static_cast<int>(count);
}

int DecodeAnsi(const char* ansi, int ansi_size, char16_t* wide, int wide_capacity,
               utf::Mode mode) noexcept {
  if (ansi == nullptr || ansi_size <= 0 || wide_capacity < 0) {
    return 0;
  }
  const std::string_view bytes(ansi, static_cast<size_t>(ansi_size));
  if (wide == nullptr || wide_capacity == 0) {
    return ToResult(utf::Utf8ToUtf16Size(bytes, mode));
  }
  return ToResult(utf::Utf8ToUtf16(bytes, wide, static_cast<size_t>(wide_capacity), mode));
}

}  // namespace

int AnsiToUtf16Units(const char* ansi, int ansi_size, char16_t* wide, int wide_capacity) noexcept {
  return DecodeAnsi(ansi, ansi_size, wide, wide_capacity, utf::Mode::kReplace);
}

int AnsiToUtf16UnitsExact(const char* ansi, int ansi_size, char16_t* wide,
                          int wide_capacity) noexcept {
  return DecodeAnsi(ansi, ansi_size, wide, wide_capacity, utf::Mode::kStrict);
}

int Utf16ToAnsiBytes(const char16_t* wide, int wide_size, char* ansi, int ansi_capacity) noexcept {
  if (wide == nullptr || wide_size <= 0 || ansi_capacity < 0) {
    return 0;
  }
  const std::u16string_view units(wide, static_cast<size_t>(wide_size));
  if (ansi == nullptr || ansi_capacity == 0) {
    return ToResult(utf::Utf16ToUtf8Size(units, utf::Mode::kReplace));
  }
  return ToResult(
      utf::Utf16ToUtf8(units, ansi, static_cast<size_t>(ansi_capacity), utf::Mode::kReplace));
}

}  // namespace sealpipe::platform
