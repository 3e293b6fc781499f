// sealpipe serve: a server on a pipe, one line per delivered message, until interrupted.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    "  received type=TYPE value=VALUE text=\"TEXT\"\n"
    "VALUE is signed. A message that fails the credential check (another product build, another\n"
    "user account) arrives as value=-1 with an empty text, except that value 120 keeps its text.\n"
    "In TEXT, backslash, double quote and control characters are written as \\\\, \\\" and \\xNN.\n"
    "The server never replies.\n"
    "\n"
    "Lines wait in a bounded queue (4096 lines, 16 MiB) while standard output is not read;\n"
    "what does not fit is dropped, so a reader that stops reading never holds up the server,\n"
    "and at the stop what is still queued gets half a second. Standard error then says how\n"
    "many lines were dropped.\n"
    "\n"
    "Options:\n"
    "  --json     print one JSON object per line instead, for scripts: first\n"
    "               {\"listening\":\"PIPE\"}\n"
    "             then for every message\n"
    "               {\"type\":TYPE,\"value\":VALUE,\"text\":\"TEXT\"}\n"
    "             with the strings in ASCII (\\uXXXX beyond it; bytes that do not decode in\n"
    "             this system's ANSI code page as \\ufffd)\n"
    "  --verbose  show the library's own console lines on standard error (without it they\n"
    "             are not shown at all; standard output has only the lines above)\n"
    "\n"
    "Exit status: 0 after an interrupt; 1 when PIPE cannot be served (for instance because\n"
    "another process serves it), with the reason on standard error as\n"
    "\"sealpipe: PIPE: WORDS (error N)\"; 2 usage error, a malformed PIPE included.\n";

namespace {

// How long the lines still queued at a stop may take to be written: well within the second a
// stop request is given.
constexpr std::chrono::milliseconds kFinalOutputLimit{500};

void PrintDelivered(void* context, uint8_t type, int32_t value, const char* text,
                    size_t text_size) {
  const bool json = *static_cast<const bool*>(context);
  try {
    const std::string_view received(text, text_size);
    QueueLine(json ? JsonReceivedLine(type, value, received) : ReceivedLine(type, value, received));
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

  RouteLibraryLog(arguments.verbose);
  if (!PrepareForStopRequest()) {
    PrintLine(stderr, "sealpipe serve: cannot watch for interrupts");
    return kExitFailure;
  }
  // Lives until after the server has stopped: every handler call reads it.
  static bool json = false;
  json = arguments.json;
  StartQueuedOutput();
  sealpipe_server* server = nullptr;
  const uint32_t error = sealpipe_server_start(pipe.c_str(), PrintDelivered, &json, &server);
  if (error == kErrorInvalidPipeName) throw RefusedPipeName("serve", pipe);
  if (error != 0) {
    ReportError(pipe, error);
    return kExitFailure;
  }
  QueueLine(json ? "{\"listening\":" + JsonString(pipe) + "}" : "listening pipe=" + Quoted(pipe));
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
