#include "arguments.h"

#include <cstring>

namespace sealpipe::cli {
namespace {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The accumulated number, or empty once it exceeds `limit`.
std::optional<uint64_t> DecimalUpTo(const std::string& digits, uint64_t limit) {
  uint64_t number = 0;
  for (const char c : digits) {
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > limit) return std::nullopt;
  }
  return number;
}

}  // namespace

Arguments SplitArguments(const std::string& command, const std::vector<std::string>& words,
                         bool takes_pipe_option) {
  Arguments arguments;
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended) {
      arguments.positional.push_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "--help" || word == "-h") {
      arguments.help = true;
    } else if (takes_pipe_option && (word == "--pipe" || word.rfind("--pipe=", 0) == 0)) {
      if (word != "--pipe") {
        arguments.pipe = word.substr(std::strlen("--pipe="));
      } else if (i + 1 < words.size()) {
        arguments.pipe = words[++i];
      } else {
        throw UsageError{command, "--pipe needs a pipe path"};
      }
    } else if (word.rfind("--", 0) == 0) {
      throw UsageError{command, "unknown option " + word};
    } else {
      arguments.positional.push_back(word);
    }
  }
  return arguments;
}

std::optional<uint32_t> ParseValue(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (!AllDigits(digits)) return std::nullopt;
  const std::optional<uint64_t> magnitude =
      DecimalUpTo(digits, negative ? 2147483648u : 0xFFFFFFFFu);
  if (!magnitude) return std::nullopt;
  // A negative value stands for its 32-bit two's complement, the bits a receiver reads back
  // as that same signed number.
  return static_cast<uint32_t>(negative ? (uint64_t{1} << 32) - *magnitude : *magnitude);
}

std::optional<uint8_t> ParseType(const std::string& text) {
  if (!AllDigits(text)) return std::nullopt;
  const std::optional<uint64_t> number = DecimalUpTo(text, 255);
  if (!number) return std::nullopt;
  return static_cast<uint8_t>(*number);
}

uint32_t ValueArgument(const std::string& command, const std::string& name,
                       const std::string& text) {
  const std::optional<uint32_t> value = ParseValue(text);
  if (!value) {
    throw UsageError{
        command,
        name + " must be a whole number from -2147483648 to 4294967295, not \"" + text + "\""};
  }
  return *value;
}

}  // namespace sealpipe::cli
