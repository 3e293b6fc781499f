#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "client/reply_text.h"
#include "codec/message.h"
#include "codec/text_conversion.h"
#include "console/console.h"
#include "sealpipe.h"
#include "state/settings.h"

extern "C" SEALPIPE_API char* IPCClientSend(const char* pipe_name, uint8_t type, uint32_t value,
                                            const char* payload) {
  if (pipe_name == nullptr || payload == nullptr) return nullptr;
  // Its lines are for stdout even when a handler of the own interface sends.
  const sealpipe::QuietConsoleScope on_stdout(false);
  try {
    // The name and text are converted outside the lock: the conversions touch no shared
    // state, and the lock should cover only what does.
    std::u16string name;
    if (!sealpipe::AnsiToWideExact(pipe_name, &name)) {
      // Two names that differ only in bytes the code page cannot carry must not reach one pipe.
      sealpipe::ConsolePrint("Could not open pipe. GLE=%d\n",
                             static_cast<int>(sealpipe::platform::kErrorInvalidName));
      return nullptr;
    }
    // A C string has no zero inside, so its whole conversion is AnsiToWide's. It is converted
    // straight into the message.
    std::vector<uint8_t> message;
    if (sealpipe::PrepareMessageFromAnsi(type, value, payload, &message) !=
        sealpipe::platform::kErrorSuccess) {
      return nullptr;
    }

    Pipe_ContextMenus::NamedPipesClient client(std::move(name));
    if (!client.Connect()) return nullptr;
    // One reply time-out covers the write and the wait for the server's close, so that a
    // server that stopped reading (or was stopped) cannot hold the caller for ever.
    const sealpipe::Deadline deadline = sealpipe::Deadline::After(sealpipe::kReplyTimeoutMs);
    if (!Pipe_ContextMenus::WriteMessage(client.pipe(), message, deadline)) {
      client.pipe().Close();
      return nullptr;
    }
    std::vector<uint8_t> reply;
    const uint32_t read = sealpipe::ReadReply(client.pipe(), deadline, &reply);
    client.pipe().Close();
    // The server's close is how a reply ends, complete or not.
    if (read != sealpipe::platform::kErrorSuccess && !sealpipe::ServerClosed(read)) return nullptr;
    if (reply.empty()) return nullptr;

    std::u16string reply_text;
    IPC_ContextMenus::IPCIf().ParseMessage(sealpipe::ReceivedMessage(std::move(reply)), reply_text);
    const std::string ansi = sealpipe::WideToAnsi(reply_text);
    if (ansi.empty()) return nullptr;
    return sealpipe::CopyReplyText(ansi);
  } catch (...) {
    return nullptr;
  }
}

extern "C" SEALPIPE_API void ReleaseIPC(char* reply) { sealpipe::FreeReplyText(reply); }
