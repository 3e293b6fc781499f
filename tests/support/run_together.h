// Many threads in the code under test at once, for the tests of what is shared between them.
#ifndef SEALPIPE_TESTS_SUPPORT_RUN_TOGETHER_H_
#define SEALPIPE_TESTS_SUPPORT_RUN_TOGETHER_H_

#include <functional>

namespace sealpipe::test {

// Runs `body(index)` on `count` threads and waits for them all. Every thread is held until all
// exist, so that they meet in the code under test together instead of one after another.
void RunTogether(int count, const std::function<void(int index)>& body);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_RUN_TOGETHER_H_
