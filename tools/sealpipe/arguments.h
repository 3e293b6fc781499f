// The tool's command lines: splitting a command's words and reading its numbers. A usage error
// is thrown as UsageError and reported once, by main, with the command's name.
#ifndef SEALPIPE_TOOLS_SEALPIPE_ARGUMENTS_H_
#define SEALPIPE_TOOLS_SEALPIPE_ARGUMENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sealpipe::cli {

struct UsageError {
  std::string command;  // empty for the tool as a whole
  std::string message;
};

struct Arguments {
  bool help = false;
  std::optional<std::string> pipe;
  std::vector<std::string> positional;
};

// Splits a command's arguments. Before "--", "--help" and "-h" ask for help and other words
// starting with "--" are options; everything else, "-1" included, is positional, so that
// negative values need no "--".
Arguments SplitArguments(const std::string& command, const std::vector<std::string>& words,
                         bool takes_pipe_option);

// A 32-bit value from its unsigned or signed decimal spelling; empty when it is neither.
std::optional<uint32_t> ParseValue(const std::string& text);

// A message type, 0 to 255; empty otherwise.
std::optional<uint8_t> ParseType(const std::string& text);

// The value in argument `name` of `command`; a usage error when it is not one.
uint32_t ValueArgument(const std::string& command, const std::string& name,
                       const std::string& text);

}  // namespace sealpipe::cli

#endif  // SEALPIPE_TOOLS_SEALPIPE_ARGUMENTS_H_
