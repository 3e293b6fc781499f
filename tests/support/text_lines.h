// Console text as the tests read it: lines that are complete, CRLF folded to LF, and counts of
// what occurs in it. Whatever captured the text (a StdoutCapture, a child process's output),
// these are the only rules a test applies to it.
#ifndef SEALPIPE_TESTS_SUPPORT_TEXT_LINES_H_
#define SEALPIPE_TESTS_SUPPORT_TEXT_LINES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace sealpipe::test {

// `text` with every "\r\n" turned into "\n", so that one expected text serves Linux and Windows
// (whose C runtime writes stdout in text mode). A lone "\r" is kept: it is not a line ending.
std::string WithoutCarriageReturns(const std::string& text);

// How often `needle` occurs in `text`, counting occurrences that do not overlap.
size_t CountOccurrences(const std::string& text, const std::string& needle);

// The complete lines of `text`, without their "\n"; a last line without one is left out, since
// its writer may still be printing it.
std::vector<std::string> CompleteLines(const std::string& text);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_TEXT_LINES_H_
