// sealpipe demo: this program's own "serve" in a child process, three messages sent to it, and
// what it received.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "common/child_process.h"
#include "output.h"
#include "sealpipe.h"
#include "util/utf.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sealpipe::cli {

extern const char kDemoDetails[] =
    "Shows two processes talking. Starts \"sealpipe serve\" in a child process on a new pipe,\n"
    "waits until it listens, sends it a request (type 7, value 42, \"hello\"), a context-menu\n"
    "command and a request with a non-ASCII text, prints what the server received, and stops\n"
    "the server again.\n"
    "\n"
    "Exit status: 0 when all three messages arrived, 1 otherwise, 2 usage error.\n";

namespace {

using tools::ChildErrors;
using tools::ChildProcess;
using tools::ThisProgram;

struct DemoMessage {
  std::string description;
  std::string expected_line;
  uint32_t error;
};

// Each send may take as long as a server may take to come up.
constexpr uint32_t kSendTimeoutMs =
    static_cast<uint32_t>(std::chrono::milliseconds(kPatience).count());

// `wide` in UTF-8, the form the library's texts take on every platform.
std::string Utf8Text(const std::wstring& wide) {
  std::string utf8;
  utf::Transcode(std::wstring_view(wide), &utf8, utf::Mode::kReplace);
  return utf8;
}

// A pipe of this run alone: another demo running at the same time gets its own.
std::string DemoPipeName() {
#if defined(_WIN32)
  const unsigned long own_id = GetCurrentProcessId();
#else
  const unsigned long own_id = static_cast<unsigned long>(getpid());
#endif
  return "\\\\.\\pipe\\sealpipe-demo-" + std::to_string(own_id) + "-" + RandomHex().substr(0, 8);
}

// Sent one after another: each call returns once the server has the message.
std::vector<DemoMessage> SendDemoMessages(const std::string& pipe) {
  const std::string non_ascii_text = Utf8Text(L"gr\u00FC\u00DFe");
  const std::string hello = "hello";
  const std::string menu_text = "open";
  constexpr uint32_t kMenuCommand = 3;
  const auto request = [&pipe](uint32_t value, const std::string& text) {
    return sealpipe_send(pipe.c_str(), 7, value, text.data(), text.size(), kSendTimeoutMs, nullptr);
  };

  std::vector<DemoMessage> sent;
  sent.push_back({"sealpipe_send type=7 value=42 text=" + Quoted(hello), ReceivedLine(7, 42, hello),
                  request(42, hello)});
  sent.push_back({"sealpipe_send_command command=" + std::to_string(kMenuCommand) +
                      " text=" + Quoted(menu_text),
                  ReceivedLine(6, static_cast<int32_t>(kMenuCommand), menu_text),
                  sealpipe_send_command(pipe.c_str(), kMenuCommand, menu_text.data(),
                                        menu_text.size(), kSendTimeoutMs)});
  sent.push_back({"sealpipe_send type=7 value=43 text=" + Quoted(non_ascii_text),
                  ReceivedLine(7, 43, non_ascii_text), request(43, non_ascii_text)});
  return sent;
}

size_t CountArrived(const std::vector<DemoMessage>& sent,
                    const std::vector<std::string>& received) {
  size_t arrived = 0;
  for (const DemoMessage& message : sent) {
    for (const std::string& line : received) {
      // The server adds the sender's process id, which is this process's.
      if (line.rfind(message.expected_line + " pid=", 0) == 0) {
        ++arrived;
        break;
      }
    }
  }
  return arrived;
}

// Stops the server and says how it ended, for the demo's last line.
std::string StopServer(ChildProcess& server) {
  if (!server.RequestStop()) {
    // Windows has no interrupt to send to a process without a console of its own. The server
    // keeps nothing that needs an orderly end: its pipe instances close with the process.
    server.Kill();
    return "terminated";
  }
  const std::optional<int> status = server.WaitForExit(kPatience);
  if (!status) {
    server.Kill();
    return "killed: it did not stop on SIGTERM";
  }
  if (server.ending_signal() != 0)
    return "ended by signal " + std::to_string(server.ending_signal());
  if (*status == 0) return "stopped (exit status 0)";
  return "failed (exit status " + std::to_string(*status) + ")";
}

}  // namespace

int RunDemo(const Arguments& arguments) {
  if (!arguments.positional.empty()) throw UsageError{"demo", "demo takes no arguments"};
  const std::string pipe = DemoPipeName();
  RouteLibraryLog(false);

  PrintLine(stdout,
            "sealpipe demo: a server process and this client process, over a local "
            "named pipe");
  // The server's own complaints go straight to our standard error.
  ChildProcess server(ThisProgram{}, {"serve", pipe}, ChildErrors::kShared);
  if (!server.started()) {
    PrintLine(stderr, "sealpipe demo: cannot start the server process: " + server.start_error());
    return kExitFailure;
  }
  PrintLine(stdout, "server: process " + std::to_string(server.process_id()) + " serving " + pipe);
  if (!server.WaitForLineStartingWith("listening ", kPatience)) {
    PrintLine(stderr, "sealpipe demo: the server process did not start listening");
    return kExitFailure;
  }
  PrintLine(stdout, "server: listening");

  const std::vector<DemoMessage> sent = SendDemoMessages(pipe);
  bool all_written = true;
  for (const DemoMessage& message : sent) {
    if (message.error == 0) {
      PrintLine(stdout, "client: " + message.description + " - delivered");
    } else {
      all_written = false;
      PrintLine(stdout, "client: " + message.description + " - failed");
      ReportError(pipe, message.error);
    }
  }

  const std::vector<std::string> received =
      all_written ? server.WaitForLinesStartingWith("received ", sent.size(), kPatience)
                  : std::vector<std::string>();
  for (const std::string& line : received) PrintLine(stdout, "server: " + line);
  const size_t arrived = CountArrived(sent, received);
  PrintLine(stdout, "server: " + StopServer(server));

  if (arrived != sent.size()) {
    PrintLine(stderr, "sealpipe demo: failed: " + std::to_string(arrived) + " of " +
                          std::to_string(sent.size()) + " messages arrived as sent");
    return kExitFailure;
  }
  PrintLine(stdout, "demo passed: all " + std::to_string(sent.size()) + " messages arrived");
  return kExitSuccess;
}

}  // namespace sealpipe::cli
