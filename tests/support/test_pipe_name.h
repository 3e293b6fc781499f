// Pipe names for tests: unique per process and per call, so that tests running in parallel
// (each in its own process) never meet on a pipe.
#ifndef SEALPIPE_TESTS_SUPPORT_TEST_PIPE_NAME_H_
#define SEALPIPE_TESTS_SUPPORT_TEST_PIPE_NAME_H_

#include <string>

namespace sealpipe::test {

// "\\.\pipe\sealpipe-test-<pid>-<counter>-<tag>" in the ANSI code page.
std::string UniquePipeName(const std::string& tag = "t");

// The same name as UTF-16, for the platform and codec layers.
std::u16string UniquePipeName16(const std::string& tag = "t");

// ASCII-only widening, for literals and names built from ASCII.
std::u16string Ascii16(const std::string& text);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_TEST_PIPE_NAME_H_
