// Waiting for a server's pipe without taking a connection from it.
#ifndef SEALPIPE_TESTS_SUPPORT_PIPE_READINESS_H_
#define SEALPIPE_TESTS_SUPPORT_PIPE_READINESS_H_

#include <chrono>
#include <string>

#include "support/generous_wait.h"

namespace sealpipe::test {

// Waits until a client could open `name` (platform::WaitForPipe succeeds), for a server whose
// listener thread may not have created its first instance yet. Unlike opening the pipe to find
// out, it leaves no connection behind for the server to handle. False after the time-out.
bool WaitUntilServed(const std::u16string& name, std::chrono::milliseconds timeout = kGenerousWait);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_PIPE_READINESS_H_
