/*
 * Asks the operating system for the calling process's id and returns it as uint32_t.
 */
#include "support/process_id.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sealpipe::test {

uint32_t CurrentProcessId() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<uint32_t>(getpid());
#endif
}

}  // namespace sealpipe::test
