// Which pipe paths the library hands to the OS. Both backends call this before anything else,
// so a name is refused identically on Windows and on Linux.
#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

constexpr size_t kPipePrefixLength = sizeof(kPipePrefix) / sizeof(kPipePrefix[0]) - 1;

char16_t AsciiLower(char16_t unit) noexcept {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

// Win32 folds "\\.\PIPE\x" to the same device as "\\.\pipe\x", so the prefix ignores ASCII
// case; nothing beyond ASCII is folded, as the object manager does not fold it here either.
bool StartsWithPipePrefix(const std::u16string& name) noexcept {
  if (name.size() < kPipePrefixLength) {
    return false;
  }
  for (size_t index = 0; index < kPipePrefixLength; ++index) {
    if (AsciiLower(name[index]) != kPipePrefix[index]) {
      return false;
    }
  }
  return true;
}

bool IsDotComponent(const std::u16string& name, size_t begin, size_t end) noexcept {
  const size_t length = end - begin;
  return (length == 1 && name[begin] == u'.') ||
         (length == 2 && name[begin] == u'.' && name[begin + 1] == u'.');
}

}  // namespace

bool IsValidPipePath(const std::u16string& name) noexcept {
  if (!StartsWithPipePrefix(name) || name.size() == kPipePrefixLength) {
    return false;
  }
  size_t component_begin = kPipePrefixLength;
  for (size_t index = kPipePrefixLength; index <= name.size(); ++index) {
    const bool at_end = index == name.size();
    const char16_t unit = at_end ? u'\\' : name[index];
    if (unit == u'/' || unit == u'\0') {
      return false;
    }
    if (unit == u'\\') {
      if (IsDotComponent(name, component_begin, index)) {
        return false;
      }
      component_begin = index + 1;
    }
  }
  return true;
}

}  // namespace sealpipe::platform
