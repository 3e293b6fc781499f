// What sealpipe's own functions share: how they take pipe names.
#ifndef SEALPIPE_API_API_SUPPORT_H_
#define SEALPIPE_API_API_SUPPORT_H_

#include <cstdint>
#include <string>

namespace sealpipe {

// The UTF-16 pipe path of an ANSI `pipe_name`: kErrorInvalidName when it is not a pipe path
// or its text cannot be converted exactly (two different names must never share one pipe).
uint32_t PipeNameFromAnsi(const char* pipe_name, std::u16string* name);

}  // namespace sealpipe

#endif  // SEALPIPE_API_API_SUPPORT_H_
