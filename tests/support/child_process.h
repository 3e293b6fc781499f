// The tests start their peers and the tool with the same child-process harness as the tool's
// demo (tools/common/child_process.h); these names keep the suites' spelling of it.
#ifndef SEALPIPE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define SEALPIPE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include "common/child_process.h"
#include "support/generous_wait.h"

namespace sealpipe::test {

using tools::BesideOwnExecutable;
using tools::ChildErrors;
using tools::ChildProcess;
using tools::OwnExecutablePath;
using tools::ThisProgram;

// A test's waits and the harness's defaults are the same generous limit.
static_assert(tools::kChildPatience == kGenerousWait);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_CHILD_PROCESS_H_
