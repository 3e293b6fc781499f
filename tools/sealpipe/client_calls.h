// The library's client calls as the tool makes them, with what the library printed meanwhile.
//
// IPCClientSend returns null both when nothing was sent and when the server sent no reply, and
// ContextMenusCommand returns nothing at all. The library's client side prints a console line
// when, and only when, opening or writing the pipe fails, so the tool reads that report to tell
// a written message from a failed one.
#ifndef SEALPIPE_TOOLS_SEALPIPE_CLIENT_CALLS_H_
#define SEALPIPE_TOOLS_SEALPIPE_CLIENT_CALLS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace sealpipe::cli {

struct SendOutcome {
  bool written = false;
  std::optional<std::string> reply;
  // What the library printed during the call: why it failed, when it did.
  std::string report;
};

// One IPCClientSend.
SendOutcome SendRequest(const std::string& pipe, uint8_t type, uint32_t value,
                        const std::string& text);

// One IPC::IPCContextMenusClient::ContextMenusCommand.
SendOutcome SendMenuCommand(const std::wstring& pipe, uint32_t command, const std::wstring& text);

// "sealpipe COMMAND: WHAT: REASON" on standard error, the reason being the library's report.
void ReportLibraryFailure(const std::string& command, const std::string& what,
                          const std::string& report);

}  // namespace sealpipe::cli

#endif  // SEALPIPE_TOOLS_SEALPIPE_CLIENT_CALLS_H_
