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
#include "util/utf.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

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
    {"serve", "[--reply TEXT | --echo] [--credential TEXT] [--json] [--verbose] [PIPE]",
     "serve PIPE, print every message that\narrives and answer it", kServeDetails,
     kJsonOption | kVerboseOption | kReplyOption | kEchoOption | kCredentialOption, RunServe},
    {"send", "[--timeout MS] [--credential TEXT] [--json] PIPE TYPE VALUE TEXT",
     "send one request; print the reply\ntext, if any", kSendDetails,
     kTimeoutOption | kVerboseOption | kJsonOption | kCredentialOption, RunSend},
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
      "Run \"sealpipe help COMMAND\" or \"sealpipe COMMAND --help\" for the details of a command.\n"
      "Arguments after \"--\" are never taken as options. A TEXT of \"-\" is read from standard\n"
      "input. Texts are UTF-8.\n"
      "\n"
      "  -V, --version  print the library's version\n"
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
  if (name == "help" && words.size() == 2) {
    for (const Command& command : kCommands) {
      if (words[1] != command.name) continue;
      std::fputs(CommandUsage(command).c_str(), stdout);
      return kExitSuccess;
    }
    throw UsageError{"", "unknown command \"" + words[1] + "\""};
  }
  if (name == "--help" || name == "-h" || name == "help") {
    if (words.size() > 1) throw UsageError{"", "help takes at most one COMMAND"};
    std::fputs(ToolUsage().c_str(), stdout);
    return kExitSuccess;
  }
  if (name == "--version" || name == "-V") {
    if (words.size() > 1) throw UsageError{"", name + " takes no arguments"};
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
  if (name.size() > 1 && name[0] == '-') throw UsageError{"", "unknown option " + name};
  throw UsageError{"", "unknown command \"" + name + "\""};
}

// The command line as UTF-8, the form the library takes texts and names in. Windows hands
// main() its arguments in the ANSI code page, which cannot hold every character; its wide
// command line can.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
#if defined(_WIN32)
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    std::vector<std::string> words;
    for (int i = 1; i < count; ++i) {
      std::string word;
      utf::Transcode(std::wstring_view(wide[i]), &word, utf::Mode::kReplace);
      words.push_back(std::move(word));
    }
    LocalFree(wide);
    return words;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace
}  // namespace sealpipe::cli

int main(int argc, char** argv) {
  using sealpipe::cli::PrintLine;
  // Lines reach a reading process as they are printed (on Windows PrintLine flushes instead,
  // since its C runtime treats line buffering as full buffering).
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  try {
    return sealpipe::cli::Run(sealpipe::cli::Utf8Arguments(argc, argv));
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
