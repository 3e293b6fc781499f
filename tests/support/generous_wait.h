// The one time limit test helpers wait with. It only keeps a broken build from hanging: a
// healthy run never comes near it, even under sanitizers or Wine, so no test outcome depends on
// how fast anything is.
#ifndef SEALPIPE_TESTS_SUPPORT_GENEROUS_WAIT_H_
#define SEALPIPE_TESTS_SUPPORT_GENEROUS_WAIT_H_

#include <chrono>

namespace sealpipe::test {

constexpr std::chrono::milliseconds kGenerousWait{30000};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_GENEROUS_WAIT_H_
