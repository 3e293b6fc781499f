// sealpipe send and sealpipe menu: one message each, through the library's two senders.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "output.h"
#include "sealpipe.h"

namespace sealpipe::cli {

// Checks the arguments of two one-shot client commands, makes one library call for each and turns
// the result into an exit status. RunSend and RunMenu follow the same order: bad arguments throw
// UsageError before anything is sent, then the library's log is routed, then the call is made.
// StatusOf is their shared end, also used when a text is refused before the call. RunSend alone
// has a reply to own and print. The help texts promise limits, defaults and exit codes that the
// code must keep matching.
extern const char kSendDetails[] =
    "Sends one request to PIPE and waits for the server's answer. When the server replies with a\n"
    "text, prints that text (its bytes as they came, NULs included) and a line break; an empty\n"
    "reply makes it print nothing. A compatible server, which closes without replying, counts\n"
    "as an answer on Linux only, where its close shows that it read the whole request.\n"
    "\n"
    "  TYPE   message type, 0 to 255\n"
    "  VALUE  32-bit value: 0 to 4294967295, or -2147483648 to -1 for the same bits read as\n"
    "         signed (-1 sends 4294967295); decimal digits only\n"
    "  TEXT   payload text in UTF-8; may be empty; \"-\" reads it from standard input, all of\n"
    "         it, as bytes (NULs included); input longer than any message can carry is\n"
    "         refused (error 87) unread past that\n"
    "\n"
    "Options:\n"
    "  --timeout MS       give up after MS milliseconds in all, waits for a busy pipe included\n"
    "                     (default 10000)\n"
    "  --credential TEXT  seal the request with, and check the reply against, the credential\n"
    "                     TEXT instead of the library's built-in one\n"
    "  --json             print the answer as one JSON object instead:\n"
    "                       {\"reply\":\"TEXT\",\"size\":BYTES}\n"
    "                     with \"reply\":null and \"size\":0 when there was no reply text\n"
    "  --verbose          show the library's own console lines on standard error\n"
    "\n"
    "Exit status: 0 when the server answered; 1 when it did not (no server, refused, timed out,\n"
    "the connection broke, the reply failed the credential check), with the reason on standard\n"
    "error as \"sealpipe: PIPE: WORDS (error N)\"; 2 usage error, a malformed PIPE included.\n";

// Without extern, a const at namespace scope would be private to this source file and no other one
// could link to it.
extern const char kMenuDetails[] =
    "Sends one context-menu command, a message of type 6 whose value is COMMAND and whose\n"
    "payload is TEXT, to PIPE (default \\\\.\\pipe\\SyncFilePipe), and waits until the server\n"
    "has handled it (its answer; on Linux a compatible server's close after reading it). Nothing\n"
    "is printed.\n"
    "\n"
    "  COMMAND  command number, written like VALUE of \"sealpipe send\"\n"
    "  TEXT     command text in UTF-8; \"-\" reads it from standard input, all of it, as\n"
    "           bytes (NULs included); input longer than any message can carry is refused\n"
    "           (error 87) unread past that\n"
    "\n"
    "Options:\n"
    "  --pipe PIPE   the pipe to send to\n"
    "  --timeout MS  give up after MS milliseconds in all (default 10000)\n"
    "  --verbose     show the library's own console lines on standard error\n"
    "\n"
    "Exit status: 0 when the server read the command; 1 when it did not, with the reason on\n"
    "standard error as \"sealpipe: PIPE: WORDS (error N)\"; 2 usage error, a malformed PIPE\n"
    "included.\n";

namespace {

// The library's answer for a text too long for any message ("bad argument").
constexpr uint32_t kErrorInvalidParameter = 87;

// The exit status for a library result. The library's refusal of a name the tool let through
// is still a usage error: the same name fails every time.
int StatusOf(const std::string& command, const std::string& pipe, uint32_t error) {
  if (error == 0) return kExitSuccess;
  // Thrown, not returned, so ReportError prints no line for it and the caller's remaining steps
  // are skipped. Anything a caller holds at this point must therefore be released by a destructor.
  if (error == kErrorInvalidPipeName) throw RefusedPipeName(command, pipe);
  ReportError(pipe, error);
  return kExitFailure;
}

}  // namespace

int RunSend(const Arguments& arguments) {
  if (arguments.positional.size() != 4) {
    throw UsageError{"send", "expected PIPE TYPE VALUE TEXT, got " +
                                 std::to_string(arguments.positional.size()) + " arguments"};
  }
  const std::string pipe = PipeArgument("send", arguments.positional[0]);
  // The optional tells "not a type" apart from type 0, which is valid: the test below asks whether
  // there is a number, not whether it is nonzero.
  const std::optional<uint8_t> type = ParseType(arguments.positional[1]);
  if (!type) {
    throw UsageError{"send", "TYPE must be a whole number from 0 to 255, not \"" +
                                 arguments.positional[1] + "\""};
  }
  const uint32_t value = ValueArgument("send", "VALUE", arguments.positional[2]);
  const std::optional<std::string> text = TextArgument("send", arguments.positional[3]);
  // No text at all means the input was refused as too long; an empty text is still a valid payload
  // and goes on. Passing the code through StatusOf reports it like a failure of the library's own,
  // without the pipe being contacted.
  if (!text) return StatusOf("send", pipe, kErrorInvalidParameter);

  RouteLibraryLog(arguments.verbose);
  // The struct's own size comes first, as the library's interface expects. The credential pointer
  // is borrowed from arguments, which outlives the call; null selects the built-in credential.
  const sealpipe_options options{sizeof(sealpipe_options),
                                 arguments.credential ? arguments.credential->c_str() : nullptr,
                                 arguments.timeout_ms};
  // Starts as null so that the owner created after the call holds a valid pointer or nothing, even
  // if the library leaves it untouched.
  char* reply = nullptr;
  size_t reply_size = 0;
  const uint32_t error = sealpipe_request(pipe.c_str(), *type, value, text->data(), text->size(),
                                          &options, &reply, &reply_size);
  // Takes ownership before StatusOf runs, because that can throw: the buffer then goes back
  // through sealpipe_free on each way out. With a null reply the deleter is not called.
  const std::unique_ptr<char, void (*)(char*)> owned_reply(reply, sealpipe_free);
  const int status = StatusOf("send", pipe, error);
  if (status != kExitSuccess) return status;
  // Built from pointer and size, since the reply may contain NULs and a plain C string would end
  // at the first one.
  const std::string reply_text = owned_reply ? std::string(reply, reply_size) : std::string();
  if (arguments.json) {
    PrintLine(stdout, "{\"reply\":" + (owned_reply ? JsonString(reply_text) : "null") +
                          ",\"size\":" + std::to_string(reply_size) + "}");
  } else if (owned_reply) {
    PrintLine(stdout, reply_text);
  }
  return status;
}

int RunMenu(const Arguments& arguments) {
  if (arguments.positional.size() != 2) {
    throw UsageError{"menu", "expected COMMAND TEXT, got " +
                                 std::to_string(arguments.positional.size()) + " arguments"};
  }
  const std::string pipe = arguments.pipe.value_or(kDefaultPipe);
  const uint32_t command = ValueArgument("menu", "COMMAND", arguments.positional[0]);
  const std::optional<std::string> text = TextArgument("menu", arguments.positional[1]);
  if (!text) return StatusOf("menu", pipe, kErrorInvalidParameter);

  RouteLibraryLog(arguments.verbose);
  // No reply comes back from this sender, so there is nothing to free and the result goes straight
  // to StatusOf.
  return StatusOf("menu", pipe,
                  sealpipe_send_command(pipe.c_str(), command, text->data(), text->size(),
                                        arguments.timeout_ms));
}

}  // namespace sealpipe::cli
