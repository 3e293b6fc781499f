#include <string>
#include <vector>

#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "codec/message_limits.h"
#include "console/console.h"
#include "sealpipe.h"
#include "util/utf.h"

namespace {

constexpr uint8_t kContextMenuCommandType = 6;
constexpr wchar_t kDefaultContextMenusPipe[] = L"\\\\.\\pipe\\SyncFilePipe";

// std::wstring holds UTF-16 on Windows, which is the library's form already and is copied unit
// for unit, and UTF-32 on Linux. A UTF-32 value that is no character (a surrogate, or above
// U+10FFFF) becomes U+FFFD in a text; in a pipe path (`mode` strict) it makes the path
// unusable, since replacing it would send the command to another name's pipe.
bool ToUtf16(const std::wstring& text, sealpipe::utf::Mode mode, std::u16string* utf16) {
  if constexpr (sizeof(wchar_t) == 2) {
    utf16->assign(text.begin(), text.end());
    return true;
  } else {
    return sealpipe::utf::WideToUtf16(text, utf16, mode);
  }
}

// Too large to send, or no memory to build it: said like a failed write.
void ReportUnsendable() {
  sealpipe::ConsolePrint("WriteFile to pipe failed. GLE=%d\n",
                         static_cast<int>(sealpipe::platform::kErrorInvalidParameter));
}

}  // namespace

namespace IPC {

IPCContextMenusClient::IPCContextMenusClient() : pipe_path_(kDefaultContextMenusPipe) {}

IPCContextMenusClient::IPCContextMenusClient(const std::wstring& pipe_path)
    : pipe_path_(pipe_path) {}

IPCContextMenusClient::IPCContextMenusClient(const IPCContextMenusClient& other)
    : pipe_path_(other.pipe_path_) {}

IPCContextMenusClient& IPCContextMenusClient::operator=(const IPCContextMenusClient& other) {
  if (this != &other) pipe_path_ = other.pipe_path_;
  return *this;
}

IPCContextMenusClient::~IPCContextMenusClient() = default;

void IPCContextMenusClient::ContextMenusCommand(unsigned int command, const std::wstring& text) {
  // Its lines are for stdout even when a handler of the own interface sends.
  const sealpipe::QuietConsoleScope on_stdout(false);
  try {
    // The message is complete before the pipe is opened; nothing is read back. Each character
    // of `text` takes at least one UTF-16 unit: one with more characters than a message has
    // room for units is refused before it is converted.
    if (text.size() > sealpipe::kMaxPayloadUnits) {
      ReportUnsendable();
      return;
    }
    std::u16string utf16_text;
    std::u16string utf16_path;
    if (!ToUtf16(text, sealpipe::utf::Mode::kReplace, &utf16_text) ||
        !ToUtf16(pipe_path_, sealpipe::utf::Mode::kStrict, &utf16_path)) {
      return;
    }
    const std::vector<uint8_t> message =
        sealpipe::PrepareMessage(kContextMenuCommandType, command, utf16_text);
    if (message.empty()) {
      ReportUnsendable();
      return;
    }
    Pipe_ContextMenus::NamedPipesClient client(utf16_path);
    if (!client.Connect()) return;
    // Bounded like a request's exchange: a server that takes nothing does not hold the caller.
    Pipe_ContextMenus::WriteMessage(client.pipe(), message);
    client.pipe().Close();
  } catch (...) {
    // Fire and forget: a failed allocation costs the command, never the caller.
  }
}

}  // namespace IPC
