/*
 * Turns the words after a command's name into an Arguments value and reads the numbers, pipe paths
 * and texts found there. SplitArguments makes one pass over the words: it looks each option up in
 * kOptionSpellings and hands it to SetOption, which stores it, checking a pipe path or time-out on
 * the way. Numbers go through AllDigits and then DecimalUpTo, each caller setting its own limit.
 * The Parse functions answer bad text with an empty optional, while the functions given a command
 * name can throw UsageError. TextArgument consumes standard input, so a second call does not see
 * the same bytes again.
 */
#include "arguments.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "codec/message_limits.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace sealpipe::cli {
namespace {

// Refuses empty text, signs and spaces. DecimalUpTo relies on this, as it subtracts '0' from each
// character unchecked.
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
    // Checking after every digit keeps the number from wrapping, however long the text: with
    // limits of at most 32 bits, ten times an accepted number plus 9 fits easily in 64. With limit
    // 255, "256" goes 2, 25, 256 and is refused; leading zeros do no harm.
    if (number > limit) return std::nullopt;
  }
  return number;
}

struct OptionSpelling {
  Option option;
  const char* name;
  const char* value_name;  // null for a flag
};

// A new option needs a bit in Option, a row here and a case in SetOption; without the case it
// would be accepted and ignored.
constexpr OptionSpelling kOptionSpellings[] = {
    {kPipeOption, "--pipe", "a pipe path"},
    {kTimeoutOption, "--timeout", "a time in milliseconds"},
    {kJsonOption, "--json", nullptr},
    {kVerboseOption, "--verbose", nullptr},
    {kReplyOption, "--reply", "a text"},
    {kEchoOption, "--echo", nullptr},
    {kCredentialOption, "--credential", "a credential text"},
};

uint32_t TimeoutArgument(const std::string& command, const std::string& text) {
  const std::optional<uint64_t> number =
      AllDigits(text) ? DecimalUpTo(text, 0xFFFFFFFFu) : std::nullopt;
  // 0 would hand the library its compatible waits, up to 30 s per step: not a time-out.
  if (!number || *number == 0) {
    throw UsageError{command,
                     "--timeout must be a whole number of milliseconds from 1 to 4294967295, "
                     "not \"" +
                         text + "\""};
  }
  return static_cast<uint32_t>(*number);
}

// A repeated option overwrites its earlier value, so the last one wins. For a flag, `value` is
// empty and unused.
void SetOption(const std::string& command, Option option, const std::string& value,
               Arguments* arguments) {
  switch (option) {
    case kPipeOption:
      arguments->pipe = PipeArgument(command, value);
      break;
    case kTimeoutOption:
      arguments->timeout_ms = TimeoutArgument(command, value);
      break;
    case kJsonOption:
      arguments->json = true;
      break;
    case kVerboseOption:
      arguments->verbose = true;
      break;
    case kReplyOption:
      // Tested here and under --echo, so the pair is refused in either order.
      if (arguments->echo) throw UsageError{command, "--reply and --echo exclude each other"};
      arguments->reply = value;
      break;
    case kEchoOption:
      if (arguments->reply) throw UsageError{command, "--reply and --echo exclude each other"};
      arguments->echo = true;
      break;
    case kCredentialOption:
      arguments->credential = value;
      break;
  }
}

}  // namespace

Arguments SplitArguments(const std::string& command, const std::vector<std::string>& words,
                         unsigned options) {
  Arguments arguments;
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended || word.rfind("--", 0) != 0) {
      if (!options_ended && word == "-h") {
        // The scan goes on after a request for help, so a bad option later in the line is still a
        // usage error.
        arguments.help = true;
      } else if (!options_ended && word.size() > 1 && word[0] == '-' &&
                 (word[1] < '0' || word[1] > '9')) {
        throw UsageError{command, "unknown option " + word};
      } else {
        arguments.positional.push_back(word);
      }
      continue;
    }
    if (word == "--") {
      // Later words all take the positional branch above, a second "--" included.
      options_ended = true;
      continue;
    }
    if (word == "--help") {
      arguments.help = true;
      continue;
    }
    const size_t equals = word.find('=');
    // Without '=', `equals` is npos and the whole word is the name. Only the first '=' splits:
    // "--reply=a=b" gives the value "a=b".
    const std::string name = word.substr(0, equals);
    const OptionSpelling* spelling = nullptr;
    for (const OptionSpelling& candidate : kOptionSpellings) {
      // An option the command does not take is passed over here, and so is reported as unknown.
      if ((options & candidate.option) != 0 && name == candidate.name) spelling = &candidate;
    }
    if (spelling == nullptr) throw UsageError{command, "unknown option " + name};
    std::string value;
    if (spelling->value_name == nullptr) {
      if (equals != std::string::npos) throw UsageError{command, name + " takes no value"};
    } else if (equals != std::string::npos) {
      value = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      // The next word is taken whatever it looks like, so "--reply --json" sets the reply to
      // "--json". The increment keeps the loop from reading it again.
      value = words[++i];
    } else {
      throw UsageError{command, name + " needs " + spelling->value_name};
    }
    // Catches both "--reply=" and a separate empty word: an empty value counts as a missing one.
    if (spelling->value_name != nullptr && value.empty()) {
      throw UsageError{command, name + " needs " + spelling->value_name};
    }
    SetOption(command, spelling->option, value, &arguments);
  }
  return arguments;
}

std::optional<uint32_t> ParseValue(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (!AllDigits(digits)) return std::nullopt;
  // The limits differ because a negative number reaches down to -2147483648 only. "-1" becomes
  // 4294967296 - 1 = 4294967295, the same result as that number written out; "-0" gives
  // 4294967296, which the cast cuts to 0.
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

std::string PipeArgument(const std::string& command, const std::string& text) {
  static constexpr char kPrefix[] = "\\\\.\\pipe\\";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  // The length test requires at least one character after the prefix and also keeps text[i] below
  // in range.
  bool well_formed = text.size() > kPrefixLength && text.find('/') == std::string::npos;
  for (size_t i = 0; well_formed && i < kPrefixLength; ++i) {
    const char c = text[i];
    // Only the typed character is lowered, since kPrefix is already in lower case. The path is
    // returned with its case as typed.
    well_formed = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kPrefix[i];
  }
  if (!well_formed) {
    throw UsageError{command, "\"" + text +
                                  "\" is not a pipe path: write \\\\.\\pipe\\NAME, with a NAME "
                                  "that is not empty and has no '/'"};
  }
  return text;
}

// Builds the error without throwing it; that is left to the caller.
UsageError RefusedPipeName(const std::string& command, const std::string& pipe) {
  return UsageError{command, "\"" + pipe + "\" is not a pipe path the library accepts (error 123)"};
}

std::optional<std::string> TextArgument(const std::string& command, const std::string& text) {
  if (text != "-") return text;
#if defined(_WIN32)
  // Text mode would turn "\r\n" into "\n" and stop at a Ctrl-Z byte.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  // One byte past the longest text that may fit tells a text too long from one that is not.
  // Unbuffered, each read asks for no more than that: nothing is read ahead past it.
  constexpr size_t kReadLimit = kMaxAnsiTextBytes + 1;
  // Must come before the first read, as setvbuf is only valid on a stream not yet used.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  std::string input;
  char chunk[4096];
  while (input.size() < kReadLimit) {
    const size_t wanted = std::min(sizeof(chunk), kReadLimit - input.size());
    const size_t size = std::fread(chunk, 1, wanted, stdin);
    input.append(chunk, size);
    // A short count means end of input or an error; ferror tells them apart after the loop.
    if (size < wanted) break;
  }
  if (std::ferror(stdin)) throw std::runtime_error(command + ": cannot read standard input");
  // Input of exactly kMaxAnsiTextBytes still passes: the loop asks for one more byte, gets none
  // and stops.
  if (input.size() > kMaxAnsiTextBytes) return std::nullopt;
  return input;
}

}  // namespace sealpipe::cli
