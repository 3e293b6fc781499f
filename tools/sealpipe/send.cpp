// sealpipe send and sealpipe menu: one message each, through the library's two client calls.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "client_calls.h"
#include "commands.h"
#include "output.h"
#include "wide_text.h"

namespace sealpipe::cli {

extern const char kSendDetails[] =
    "Sends one message to PIPE and waits for the reply. When the reply carries a text, prints\n"
    "that text and a line break; a server that closes without replying, as every sealpipe\n"
    "server does, makes it print nothing.\n"
    "\n"
    "  TYPE   message type, 0 to 255\n"
    "  VALUE  32-bit value: 0 to 4294967295, or -2147483648 to -1 for the same bits read as\n"
    "         signed (-1 sends 4294967295); decimal digits only\n"
    "  TEXT   payload text in this system's ANSI code page (UTF-8 on Linux); may be empty\n"
    "\n"
    "While every instance of PIPE is busy, it waits up to 10 seconds at a time.\n"
    "\n"
    "Exit status: 0 when the message was written; 1 when the pipe could not be opened or the\n"
    "write failed, with the library's reason on standard error; 2 usage error. A server that\n"
    "closes its end in the middle of the write is not noticed: the library reports that case\n"
    "exactly like a server that read the message and did not reply.\n";

extern const char kMenuDetails[] =
    "Sends one context-menu command, a message of type 6 whose value is COMMAND and whose\n"
    "payload is TEXT, to PIPE (default \\\\.\\pipe\\SyncFilePipe). Nothing is read back.\n"
    "\n"
    "  COMMAND  command number, written like VALUE of \"sealpipe send\"\n"
    "  TEXT     command text in this system's ANSI code page (UTF-8 on Linux)\n"
    "\n"
    "Exit status: 0 when the command was written; 1 when the pipe could not be opened or the\n"
    "write failed, with the library's reason on standard error; 2 usage error.\n";

int RunSend(const Arguments& arguments) {
  if (arguments.positional.size() != 4) {
    throw UsageError{"send", "expected PIPE TYPE VALUE TEXT, got " +
                                 std::to_string(arguments.positional.size()) + " arguments"};
  }
  const std::string& pipe = arguments.positional[0];
  const std::optional<uint8_t> type = ParseType(arguments.positional[1]);
  if (!type) {
    throw UsageError{"send", "TYPE must be a whole number from 0 to 255, not \"" +
                                 arguments.positional[1] + "\""};
  }
  const uint32_t value = ValueArgument("send", "VALUE", arguments.positional[2]);

  const SendOutcome outcome = SendRequest(pipe, *type, value, arguments.positional[3]);
  if (!outcome.written) {
    ReportLibraryFailure("send", "could not send to " + pipe, outcome.report);
    return kExitFailure;
  }
  if (outcome.reply) PrintLine(stdout, *outcome.reply);
  return kExitSuccess;
}

int RunMenu(const Arguments& arguments) {
  if (arguments.positional.size() != 2) {
    throw UsageError{"menu", "expected COMMAND TEXT, got " +
                                 std::to_string(arguments.positional.size()) + " arguments"};
  }
  const std::string pipe = arguments.pipe.value_or(kDefaultPipe);
  if (pipe.empty()) throw UsageError{"menu", "--pipe needs a pipe path"};
  const uint32_t command = ValueArgument("menu", "COMMAND", arguments.positional[0]);

  const SendOutcome outcome =
      SendMenuCommand(AnsiToWide(pipe), command, AnsiToWide(arguments.positional[1]));
  if (!outcome.written) {
    ReportLibraryFailure("menu", "could not send to " + pipe, outcome.report);
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace sealpipe::cli
