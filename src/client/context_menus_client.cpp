#include <string>
#include <vector>

#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "console/console.h"
#include "sealpipe.h"

namespace {

constexpr uint8_t kContextMenuCommandType = 6;
constexpr wchar_t kDefaultContextMenusPipe[] = L"\\\\.\\pipe\\SyncFilePipe";

// std::wstring holds UTF-16 on Windows and UTF-32 on Linux; the library speaks UTF-16.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string utf16;
  utf16.reserve(text.size());
  for (const wchar_t unit : text) {
    const uint32_t code = static_cast<uint32_t>(unit);
    if constexpr (sizeof(wchar_t) == 2) {
      utf16.push_back(static_cast<char16_t>(code));
    } else if (code < 0x10000) {
      utf16.push_back(static_cast<char16_t>(code));
    } else if (code <= 0x10FFFF) {
      utf16.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      utf16.push_back(u'\uFFFD');
    }
  }
  return utf16;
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
  try {
    // The message is complete before the pipe is opened; nothing is read back.
    const std::vector<uint8_t> message =
        sealpipe::PrepareMessage(kContextMenuCommandType, command, ToUtf16(text));
    if (message.empty()) {
      // Too large to send, or no memory to build it: said like a failed write.
      sealpipe::ConsolePrint("WriteFile to pipe failed. GLE=%d\n",
                             static_cast<int>(sealpipe::platform::kErrorInvalidParameter));
      return;
    }
    Pipe_ContextMenus::NamedPipesClient client(ToUtf16(pipe_path_));
    if (!client.Connect()) return;
    // Bounded like a request's exchange: a server that takes nothing does not hold the caller.
    Pipe_ContextMenus::WriteMessage(client.pipe(), message);
    client.pipe().Close();
  } catch (...) {
    // Fire and forget: a failed allocation costs the command, never the caller.
  }
}

}  // namespace IPC
