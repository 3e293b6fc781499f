// What sealpipe's own functions share: UTF-8 texts and pipe names, and the caller's options.
#ifndef SEALPIPE_API_API_SUPPORT_H_
#define SEALPIPE_API_API_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "sealpipe.h"

namespace sealpipe {

// The UTF-16 pipe path of the UTF-8 `pipe_name`: kErrorInvalidParameter for null,
// kErrorInvalidName when it is not well-formed UTF-8 or not a pipe path (two different names
// must never share one pipe).
uint32_t PipeNameFromUtf8(const char* pipe_name, std::u16string* name);

// The exact UTF-16 form of `size` bytes of UTF-8 at `text` (embedded NULs kept):
// kErrorInvalidParameter when they are not well-formed UTF-8, or `text` is null with a size.
uint32_t WireTextFromUtf8(const char* text, size_t size, std::u16string* wire);

// The UTF-8 form of a text from the wire; what a peer sent that is no character (an unpaired
// surrogate) becomes U+FFFD.
std::string Utf8FromWire(const std::u16string& wire);

// What a caller's sealpipe_options say, with NULL and zero fields made explicit.
struct CallerOptions {
  std::u16string credential;  // never empty: the build's when the caller named none
  uint32_t timeout_ms = 0;
};

// Reads `options` (may be null): kErrorInvalidParameter for a size below this version's
// struct, and for a credential that is empty or not UTF-8.
uint32_t ReadCallerOptions(const sealpipe_options* options, CallerOptions* read);

}  // namespace sealpipe

#endif  // SEALPIPE_API_API_SUPPORT_H_
