/*
 * Turns what callers of the C functions pass in, UTF-8 texts and an optional options struct, into
 * the UTF-16 strings and filled-in settings the rest of the library works with, and turns received
 * text back. Pipe names and credentials both go through the same strict conversion, whereas
 * received text is converted leniently. Failures come back as error numbers, and an output counts
 * only after success.
 */
#include "api/api_support.h"

#include <cstddef>

#include "codec/credential.h"
#include "platform/platform.h"
#include "util/utf.h"

namespace sealpipe {

uint32_t PipeNameFromUtf8(const char* pipe_name, std::u16string* name) {
  if (pipe_name == nullptr) return platform::kErrorInvalidParameter;
  // The length stops at the first NUL. The conversion's own error is replaced, so malformed UTF-8
  // reports a bad name rather than a bad argument.
  if (WireTextFromUtf8(pipe_name, std::char_traits<char>::length(pipe_name), name) !=
          platform::kErrorSuccess ||
      !platform::IsValidPipePath(*name)) {
    return platform::kErrorInvalidName;
  }
  return platform::kErrorSuccess;
}

uint32_t WireTextFromUtf8(const char* text, size_t size, std::u16string* wire) {
  wire->clear();
  // Tested before the null check, so a null text with size 0 is a valid empty text.
  if (size == 0) return platform::kErrorSuccess;
  if (text == nullptr) return platform::kErrorInvalidParameter;
  const std::string_view utf8(text, size);
  // Counting first gives the exact size: the two bytes C3 A9 make one unit, a four-byte sequence
  // makes two.
  const size_t units = utf::Utf8ToUtf16Size(utf8, utf::Mode::kStrict);
  if (units == utf::kFailed) return platform::kErrorInvalidParameter;
  wire->resize(units);
  utf::Utf8ToUtf16(utf8, &(*wire)[0], units, utf::Mode::kStrict);
  return platform::kErrorSuccess;
}

std::string Utf8FromWire(const std::u16string& wire) {
  std::string utf8;
  if (wire.empty()) return utf8;
  const size_t bytes = utf::Utf16ToUtf8Size(wire, utf::Mode::kReplace);
  utf8.resize(bytes);
  utf::Utf16ToUtf8(wire, &utf8[0], bytes, utf::Mode::kReplace);
  return utf8;
}

uint32_t ReadCallerOptions(const sealpipe_options* options, CallerOptions* read) {
  read->timeout_ms = 0;
  // Runs before the null return below, so callers without options still get a credential.
  if (options == nullptr || options->credential == nullptr) {
    read->credential.assign(BuiltInCredential());
  }
  if (options == nullptr) return platform::kErrorSuccess;
  // A caller built against a later header passes a larger struct, whose added fields this
  // version does not know; a smaller one is not a sealpipe_options at all.
  constexpr size_t kKnownSize = offsetof(sealpipe_options, timeout_ms) + sizeof(uint32_t);
  if (options->size < kKnownSize) return platform::kErrorInvalidParameter;
  if (options->credential != nullptr) {
    // An empty credential would match a message that carries none.
    const std::string_view text(options->credential);
    if (text.empty() ||
        WireTextFromUtf8(text.data(), text.size(), &read->credential) != platform::kErrorSuccess) {
      return platform::kErrorInvalidParameter;
    }
  }
  read->timeout_ms = options->timeout_ms;
  return platform::kErrorSuccess;
}

}  // namespace sealpipe
