// sealpipe serve: a server on a pipe, one line per delivered message, until interrupted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "client_calls.h"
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
    "Serves PIPE (default \\\\.\\pipe\\SyncFilePipe) until interrupted with Ctrl-C (on Linux\n"
    "also SIGTERM or SIGHUP), then exits 0.\n"
    "\n"
    "Once a check message the server sends itself has arrived, it prints\n"
    "  listening pipe=\"PIPE\"\n"
    "and then one line for every message that arrives:\n"
    "  received type=TYPE value=VALUE text=\"TEXT\"\n"
    "VALUE is signed. A message that fails the credential check (another product build, another\n"
    "user account) arrives as value=-1 with an empty text, except that value 120 keeps its text.\n"
    "In TEXT, backslash, double quote and control characters are written as \\\\, \\\" and \\xNN.\n"
    "The library's own console lines appear on standard output too. The server never replies.\n"
    "\n"
    "Exit status: 0 after an interrupt; 1 when the server cannot start, for instance because\n"
    "another process serves PIPE; 2 usage error.\n";

namespace {

// The check message the server sends itself. Written once before the server starts and only
std::string g_check_text;
std::atomic<bool> g_check_arrived{false};

void PrintDelivered(uint8_t type, int32_t value, const char* text) {
  try {
    const std::string received = text != nullptr ? text : "";
    if (received == g_check_text) {
      g_check_arrived.store(true);
      return;
    }
    PrintLine(stdout, ReceivedLine(type, value, received));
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
// to listen to, the handler cannot be installed, and only ending the process stops the server.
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
// for this thread's sigwait instead of ending the process on whichever thread they hit.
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

// Sends the check message until it arrives. The server's first instance may not exist yet when
// StartIpcServer returns, so "could not open" is retried; what the server and the probing
// client print meanwhile is kept from standard output, and shown only when starting fails.
bool WaitUntilListening(const std::string& pipe) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string report;
  for (;;) {
    const SendOutcome outcome = SendRequest(pipe, 0, 0, g_check_text);
    report += outcome.report;
    if (g_check_arrived.load()) return true;
    const bool listener_failed = report.find("CreateNamedPipe failed") != std::string::npos;
    if (outcome.written || listener_failed) {
      // Written, yet it never reached this server: someone else answers on the pipe.
      ReportLibraryFailure("serve", "could not serve " + pipe + " (is another process serving it?)",
                           report);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ReportLibraryFailure("serve", "the server on " + pipe + " did not come up", report);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int RunServe(const Arguments& arguments) {
  if (arguments.positional.size() > 1) throw UsageError{"serve", "too many arguments"};
  const std::string pipe = arguments.positional.empty() ? kDefaultPipe : arguments.positional[0];

  if (!PrepareForStopRequest()) {
    PrintLine(stderr, "sealpipe serve: cannot watch for interrupts");
    return kExitFailure;
  }
  g_check_text = "sealpipe-serve-check-" + RandomHex();
  if (!StartIpcServer(pipe.c_str(), PrintDelivered)) {
    PrintLine(stderr, "sealpipe serve: could not start a server on " + pipe);
    return kExitFailure;
  }
  if (!WaitUntilListening(pipe)) return kExitFailure;
  PrintLine(stdout, "listening pipe=" + Quoted(pipe));
  WaitForStopRequest();
  std::fflush(stdout);
  return kExitSuccess;
}

}  // namespace sealpipe::cli
