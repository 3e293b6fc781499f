// The tool's commands. main.cpp lists them in its command table; each command's body and the
// details of its help text live in the command's own file.
//
// A body gets its arguments already split (arguments.h), with "--help" taken care of, and
// returns the exit status. It reports a usage error by throwing UsageError.
#ifndef SEALPIPE_TOOLS_SEALPIPE_COMMANDS_H_
#define SEALPIPE_TOOLS_SEALPIPE_COMMANDS_H_

#include <chrono>
#include <cstdint>

#include "arguments.h"

namespace sealpipe::cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The library's answer for a pipe name it cannot serve or open, whatever the server does.
constexpr uint32_t kErrorInvalidPipeName = 123;

constexpr char kDefaultPipe[] = "\\\\.\\pipe\\SyncFilePipe";

// How long a demo server may take to come up, and a demo message to arrive. Only a broken
// installation comes near it; it keeps such a run from hanging.
constexpr std::chrono::seconds kPatience{30};

// What "sealpipe COMMAND --help" prints after its "Usage:" line and a blank line.
extern const char kServeDetails[];
extern const char kSendDetails[];
extern const char kMenuDetails[];
extern const char kDemoDetails[];

int RunServe(const Arguments& arguments);
int RunSend(const Arguments& arguments);
int RunMenu(const Arguments& arguments);
int RunDemo(const Arguments& arguments);

}  // namespace sealpipe::cli

#endif  // SEALPIPE_TOOLS_SEALPIPE_COMMANDS_H_
