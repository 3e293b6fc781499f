// The id of the running process, as the platform's pipe calls report a peer's.
#ifndef SEALPIPE_TESTS_SUPPORT_PROCESS_ID_H_
#define SEALPIPE_TESTS_SUPPORT_PROCESS_ID_H_

#include <cstdint>

namespace sealpipe::test {

// GetCurrentProcessId on Windows, getpid elsewhere.
uint32_t CurrentProcessId();

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_PROCESS_ID_H_
