// sealpipe: the command-line face of the library, for trying it out and for scripts.
//
// It uses sealpipe's own C interface only, through the shared library, exactly as a product
// process would; the library's console lines never reach its standard output.
// Each command is one row of the table below: its name, the words of its usage and the
// function that runs it. Help, the command list and usage errors are handled here, once.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "output.h"
#include "sealpipe.h"

namespace sealpipe::cli {
namespace {

struct Command {
  const char* name;
  const char* synopsis;  // the arguments, as "Usage: sealpipe NAME SYNOPSIS" shows them
  // One line of the tool's command list; a '\n' goes on below, under the first line's text.
  const char* summary;
  const char* details;  // the rest of "sealpipe NAME --help"
  unsigned options;     // the Option values it takes
  int (*run)(const Arguments&);
};

const Command kCommands[] = {
    {"serve", "[--json] [--verbose] [PIPE]", "serve PIPE and print every message\nthat arrives",
     kServeDetails, kJsonOption | kVerboseOption, RunServe},
    {"send", "[--timeout MS] PIPE TYPE VALUE TEXT",
     "send one request; print the reply\ntext, if any", kSendDetails,
     kTimeoutOption | kVerboseOption, RunSend},
    {"menu", "[--pipe PIPE] [--timeout MS] COMMAND TEXT", "send one context-menu command",
     kMenuDetails, kPipeOption | kTimeoutOption | kVerboseOption, RunMenu},
    {"demo", "", "start a server process, send it three\nmessages and show what it received",
     kDemoDetails, 0, RunDemo},
};

// Where the summaries start in the command list.
constexpr size_t kSummaryColumn = 46;

std::string Invocation(const Command& command) {
  std::string words = command.name;
  if (command.synopsis[0] != '\0') words += std::string(" ") + command.synopsis;
  return words;
}

std::string CommandUsage(const Command& command) {
  return "Usage: sealpipe " + Invocation(command) + "\n\n" + command.details;
}

std::string ToolUsage() {
  std::string usage =
      "Usage: sealpipe COMMAND [ARGUMENTS]\n"
      "\n"
      "Sends and receives sealpipe messages: short messages sealed for the current user account\n"
      "and carried over local named pipes. Pipe paths have the form \\\\.\\pipe\\NAME on every\n"
      "platform.\n"
      "\n"
      "Commands:\n";
  for (const Command& command : kCommands) {
    std::string entry = "  " + Invocation(command);
    entry.append(kSummaryColumn > entry.size() + 2 ? kSummaryColumn - entry.size() : 2, ' ');
    for (const char c : std::string(command.summary)) {
      entry.push_back(c);
      if (c == '\n') entry.append(kSummaryColumn, ' ');
    }
    usage += entry + "\n";
  }
  usage +=
      "\n"
      "Run \"sealpipe COMMAND --help\" for the details of a command. Arguments after \"--\" are\n"
      "never taken as options. A TEXT of \"-\" is read from standard input.\n"
      "\n"
      "  --version  print the library's version\n"
      "\n"
      "Exit status:\n"
      "  0  success\n"
      "  1  the operation failed (no server, refused, timed out, ...); standard error says why,\n"
      "     as \"sealpipe: PIPE: WORDS (error N)\" with the library's error number N\n"
      "  2  usage error: unknown command or option, a malformed number or pipe path\n";
  return usage;
}

int Run(const std::vector<std::string>& words) {
  if (words.empty()) throw UsageError{"", "no command given"};
  const std::string& name = words[0];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(ToolUsage().c_str(), stdout);
    return kExitSuccess;
  }
  if (name == "--version") {
    if (words.size() > 1) throw UsageError{"", "--version takes no arguments"};
    PrintLine(stdout, std::string("sealpipe ") + sealpipe_version());
    return kExitSuccess;
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    const Arguments arguments = SplitArguments(name, rest, command.options);
    if (arguments.help) {
      std::fputs(CommandUsage(command).c_str(), stdout);
      return kExitSuccess;
    }
    return command.run(arguments);
  }
  throw UsageError{"", "unknown command \"" + name + "\""};
}

}  // namespace
}  // namespace sealpipe::cli

int main(int argc, char** argv) {
  using sealpipe::cli::PrintLine;
  // Lines reach a reading process as they are printed (on Windows PrintLine flushes instead,
  // since its C runtime treats line buffering as full buffering).
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  try {
    return sealpipe::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const sealpipe::cli::UsageError& usage) {
    const std::string who = usage.command.empty() ? "sealpipe" : "sealpipe " + usage.command;
    PrintLine(stderr, who + ": " + usage.message);
    PrintLine(stderr, "Run \"" + who + " --help\" for usage.");
    return sealpipe::cli::kExitUsage;
  } catch (const std::exception& failure) {
    PrintLine(stderr, std::string("sealpipe: ") + failure.what());
    return sealpipe::cli::kExitFailure;
  } catch (...) {
    PrintLine(stderr, "sealpipe: unexpected failure");
    return sealpipe::cli::kExitFailure;
  }
}
