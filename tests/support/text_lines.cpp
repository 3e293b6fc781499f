#include "support/text_lines.h"

#include "common/child_process.h"

namespace sealpipe::test {

std::string WithoutCarriageReturns(const std::string& text) {
  // One folding for the tests and the tool's harness: the tool owns it, the tests reuse it.
  return tools::WithoutCarriageReturns(text);
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace sealpipe::test
