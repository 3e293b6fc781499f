// The tool's command lines: splitting a command's words and reading its numbers, pipe paths and
// texts. A usage error is thrown as UsageError and reported once, by main, with the command's
// name.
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

// The options a command takes, or-ed together in its row of the command table.
enum Option : unsigned {
  kPipeOption = 1u << 0,        // --pipe PIPE
  kTimeoutOption = 1u << 1,     // --timeout MS
  kJsonOption = 1u << 2,        // --json
  kVerboseOption = 1u << 3,     // --verbose
  kReplyOption = 1u << 4,       // --reply TEXT
  kEchoOption = 1u << 5,        // --echo
  kCredentialOption = 1u << 6,  // --credential TEXT
};

constexpr uint32_t kDefaultTimeoutMs = 10000;

struct Arguments {
  bool help = false;
  std::optional<std::string> pipe;
  uint32_t timeout_ms = kDefaultTimeoutMs;
  bool json = false;
  bool verbose = false;
  std::optional<std::string> reply;
  bool echo = false;
  std::optional<std::string> credential;
  std::vector<std::string> positional;
};

// Splits a command's arguments. Before "--", "--help" and "-h" ask for help and other words
// starting with "--" are options (`--name VALUE` or `--name=VALUE`) that the command must take;
// any other word of a dash and a letter ("-x") is an unknown option; everything else, "-1" and
// "-" included, is positional, so that negative values need no "--".
Arguments SplitArguments(const std::string& command, const std::vector<std::string>& words,
                         unsigned options);

// A 32-bit value from its unsigned or signed decimal spelling; empty when it is neither.
std::optional<uint32_t> ParseValue(const std::string& text);

// A message type, 0 to 255; empty otherwise.
std::optional<uint8_t> ParseType(const std::string& text);

// The value in argument `name` of `command`; a usage error when it is not one.
uint32_t ValueArgument(const std::string& command, const std::string& name,
                       const std::string& text);

// `text` when it has the form \\.\pipe\NAME (the prefix in any case) with a NAME that is not
// empty and has no '/'; a usage error otherwise. Finer rules are the library's, which answers
// 123 for a name it refuses.
std::string PipeArgument(const std::string& command, const std::string& text);

// The usage error for a pipe path the library refused with 123, which the same name gets every
// time.
UsageError RefusedPipeName(const std::string& command, const std::string& pipe);

// A TEXT argument: "-" stands for all of standard input, read as bytes, NULs included. Input
// longer than any text a message can carry is read only one byte past that length: it gives
// nothing, and the command refuses it as the library would a text that long.
std::optional<std::string> TextArgument(const std::string& command, const std::string& text);

}  // namespace sealpipe::cli

#endif  // SEALPIPE_TOOLS_SEALPIPE_ARGUMENTS_H_
