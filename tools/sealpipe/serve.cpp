// sealpipe serve: a server on a pipe, one line per delivered message, until interrupted.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "commands.h"
#include "output.h"
#include "sealpipe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace sealpipe::cli {

extern const char kServeDetails[] =
    "Serves PIPE (default \\\\.\\pipe\\SyncFilePipe) until interrupted with Ctrl-C or\n"
    "Ctrl-Break (on Linux also SIGTERM or SIGHUP); then stops the server, letting messages being\n"
    "handled finish, and exits 0.\n"
    "\n"
    "Once PIPE is served, it prints\n"
    "  listening pipe=\"PIPE\"\n"
    "and then one line for every message that arrives:\n"
    "  received type=TYPE value=VALUE text=\"TEXT\" pid=PID\n"
    "VALUE is signed; PID is the sending process (0 if unknown). A message that fails the\n"
    "credential check (another product or credential, another user account, a damaged message)\n"
    "arrives as value=-1 with an empty text. In TEXT, backslash, double quote and control\n"
    "characters are written as \\\\, \\\" and \\xNN. Every message is answered once it is\n"
    "printed: with the empty reply, or with the text of --reply or --echo.\n"
    "\n"
    "Lines wait in a bounded queue (4096 lines, 16 MiB) while standard output is not read;\n"
    "what does not fit is dropped, so a reader that stops reading never holds up the server,\n"
    "and at the stop what is still queued gets half a second. Standard error then says how\n"
    "many lines were dropped.\n"
    "\n"
    "Options:\n"
    "  --reply TEXT       answer every message with TEXT (UTF-8; \"-\" reads it from standard\n"
    "                     input)\n"
    "  --echo             answer every message with its own text\n"
    "  --credential TEXT  check messages against, and seal replies with, the credential TEXT\n"
    "                     instead of the library's built-in one\n"
    "  --json             print one JSON object per line instead, for scripts: first\n"
    "                       {\"listening\":\"PIPE\"}\n"
    "                     then for every message\n"
    "                       {\"type\":TYPE,\"value\":VALUE,\"text\":\"TEXT\",\"pid\":PID,\n"
    "                        \"checked\":true|false}\n"
    "                     with the strings in ASCII (\\uXXXX beyond it; bytes that are not\n"
    "                     UTF-8 as \\ufffd)\n"
    "  --verbose          show the library's own console lines on standard error (without it\n"
    "                     they are not shown at all; standard output has only the lines above)\n"
    "\n"
    "Exit status: 0 after an interrupt; 1 when PIPE cannot be served (for instance because\n"
    "another process serves it), with the reason on standard error as\n"
    "\"sealpipe: PIPE: WORDS (error N)\"; 2 usage error, a malformed PIPE included.\n";

namespace {

// How long the lines still queued at a stop may take to be written: well within the second a
// stop request is given.
constexpr std::chrono::milliseconds kFinalOutputLimit{500};

// What every handler call reads; lives until after the server has stopped.
struct ServeSettings {
  bool json = false;
  bool echo = false;
  std::optional<std::string> reply;
};

void PrintAndAnswer(void* context, const sealpipe_message* message, sealpipe_call* call) {
  const auto& settings = *static_cast<const ServeSettings*>(context);
  try {
    const std::string_view received(message->text, message->text_size);
    QueueLine(settings.json ? JsonReceivedLine(*message) : ReceivedLine(*message));
    if (settings.echo) {
      sealpipe_reply(call, message->text, message->text_size);
    } else if (settings.reply) {
      sealpipe_reply(call, settings.reply->data(), settings.reply->size());
    }
  } catch (...) {
    // Out of memory: the line is lost, the server goes on.
  }
}

#if defined(_WIN32)
HANDLE g_stop_requested = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(g_stop_requested);
  return TRUE;
}

// Ready for a stop request before the server starts, so that none is missed. Without a console
// to listen to, the handler catches nothing, and only ending the process stops the server.
bool PrepareForStopRequest() {
  g_stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_requested == nullptr) return false;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  return true;
}

void WaitForStopRequest() { WaitForSingleObject(g_stop_requested, INFINITE); }
#else
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Blocked before the server starts: its threads inherit the mask, so the signals stay pending
// for this thread's sigwait instead of ending the process on whichever thread they hit. Only
// then can the server be stopped in order, from an ordinary thread.
bool PrepareForStopRequest() {
  const sigset_t signals = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

void WaitForStopRequest() {
  const sigset_t signals = StopSignals();
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
}
#endif

}  // namespace

int RunServe(const Arguments& arguments) {
  if (arguments.positional.size() > 1) throw UsageError{"serve", "too many arguments"};
  const std::string pipe = arguments.positional.empty()
                               ? std::string(kDefaultPipe)
                               : PipeArgument("serve", arguments.positional[0]);

  // Lives until after the server has stopped: every handler call reads it.
  static ServeSettings settings;
  settings.json = arguments.json;
  settings.echo = arguments.echo;
  if (arguments.reply) settings.reply = TextArgument("serve", *arguments.reply);

  RouteLibraryLog(arguments.verbose);
  if (!PrepareForStopRequest()) {
    PrintLine(stderr, "sealpipe serve: cannot watch for interrupts");
    return kExitFailure;
  }
  StartQueuedOutput();
  const sealpipe_options options{sizeof(sealpipe_options),
                                 arguments.credential ? arguments.credential->c_str() : nullptr, 0};
  sealpipe_server* server = nullptr;
  const uint32_t error = sealpipe_serve(pipe.c_str(), PrintAndAnswer, &settings, &options, &server);
  if (error == kErrorInvalidPipeName) throw RefusedPipeName("serve", pipe);
  if (error != 0) {
    ReportError(pipe, error);
    return kExitFailure;
  }
  QueueLine(settings.json ? "{\"listening\":" + JsonString(pipe) + "}"
                          : "listening pipe=" + Quoted(pipe));
  WaitForStopRequest();
  // Handlers never wait for the output, so the stop does not either; and the lines still queued
  // get a bounded while to go out, so that a reader that stopped reading cannot keep the
  // process from ending.
  sealpipe_server_stop(server);
  if (!FinishQueuedOutput(kFinalOutputLimit)) {
    std::fflush(stderr);
    std::_Exit(kExitSuccess);
  }
  return kExitSuccess;
}

}  // namespace sealpipe::cli
