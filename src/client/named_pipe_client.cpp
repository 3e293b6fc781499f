#include "client/named_pipe_client.h"

#include "codec/framing.h"
#include "console/console.h"
#include "state/settings.h"

namespace sealpipe {

uint32_t OpenServerPipe(const std::u16string& name, const Deadline& deadline,
                        platform::PipeHandle* pipe) noexcept {
  for (;;) {
    const uint32_t error = platform::OpenPipe(name, pipe);
    if (error != platform::kErrorPipeBusy) return error;
    if (deadline.Expired()) return platform::kErrorTimeout;
    // An instance that frees during the wait may be taken by another client before we open
    // it; then the next open is busy again and we wait again.
    const uint32_t waited = platform::WaitForPipe(name, deadline.RemainingMs(kBusyWaitMs));
    if (waited == platform::kErrorSuccess) continue;
    if (waited == platform::kErrorSemTimeout && deadline.Expired()) return platform::kErrorTimeout;
    return waited;
  }
}

uint32_t WriteWholeMessage(platform::PipeHandle& pipe, const std::vector<uint8_t>& message,
                           const Deadline& deadline) noexcept {
  if (message.size() > UINT32_MAX) return platform::kErrorInvalidParameter;
  const uint32_t size = static_cast<uint32_t>(message.size());
  uint32_t written = 0;
  while (written < size) {
    if (deadline.Expired()) return platform::kErrorTimeout;
    uint32_t step = 0;
    const uint32_t error = platform::WritePipe(pipe, message.data() + written, size - written,
                                               &step, deadline.RemainingMs());
    written += step;
    if (error != platform::kErrorSuccess) return error;
    // A write that succeeds without progress would spin forever.
    if (step == 0) return platform::kErrorNoData;
  }
  return platform::kErrorSuccess;
}

uint32_t ReadReply(platform::PipeHandle& pipe, const Deadline& deadline,
                   std::vector<uint8_t>* reply) noexcept {
  reply->clear();
  // On the stack, and not cleared: nothing past the bytes a read delivered is ever looked at,
  // and a buffer that needs no allocation cannot fail to be had.
  uint8_t buffer[kPipeReadBufferSize];
  try {
    // Bounded like a request: a server that declares gigabytes, or streams without end, costs
    // the sender no more than the largest message would.
    FramedMessageAssembly assembly(kMaxMessageBytes);
    // One write of the server per read: the read that completes the reply returns with it,
    // instead of receiving once more for bytes that do not come.
    uint32_t result = platform::kErrorSuccess;
    for (;;) {
      uint32_t delivered = 0;
      const uint32_t error = deadline.Expired()
                                 ? platform::kErrorTimeout
                                 : platform::ReadPipeOneWrite(pipe, buffer, kPipeReadBufferSize,
                                                              &delivered, deadline.RemainingMs());
      if (error != platform::kErrorSuccess && error != platform::kErrorMoreData) {
        // Win32 names a closed or disconnected server end in three ways; they all mean it left.
        const bool closed = error == platform::kErrorBrokenPipe ||
                            error == platform::kErrorPipeNotConnected ||
                            error == platform::kErrorNoData;
        result = closed ? platform::kErrorBrokenPipe : error;
        break;
      }
      // Unlike the server's loop, a read of 0 bytes does not end the reply.
      if (assembly.Append(buffer, delivered)) break;
    }
    if (assembly.refused()) {
      reply->clear();
      return platform::kErrorInvalidData;
    }
    *reply = assembly.TakeBytes();
    return result;
  } catch (...) {
    reply->clear();
    return platform::kErrorNotEnoughMemory;
  }
}

}  // namespace sealpipe

namespace Pipe_ContextMenus {

namespace platform = sealpipe::platform;

NamedPipesClient::~NamedPipesClient() = default;

bool NamedPipesClient::Connect() noexcept {
  const uint32_t error = sealpipe::OpenServerPipe(name_, sealpipe::Deadline::Never(), &pipe_);
  if (error == platform::kErrorSuccess) return true;
  if (error == platform::kErrorSemTimeout) {
    sealpipe::ConsolePrint("Could not open pipe: 10 second wait timed out.");
  } else {
    sealpipe::ConsolePrint("Could not open pipe. GLE=%d\n", static_cast<int>(error));
  }
  return false;
}

bool WriteMessage(platform::PipeHandle& pipe, const std::vector<uint8_t>& message,
                  const sealpipe::Deadline& deadline) noexcept {
  if (message.empty()) return true;
  const uint32_t error = sealpipe::WriteWholeMessage(pipe, message, deadline);
  if (error == platform::kErrorSuccess) return true;
  if (error != platform::kErrorBrokenPipe) {
    sealpipe::ConsolePrint("WriteFile to pipe failed. GLE=%d\n", static_cast<int>(error));
  }
  return false;
}

bool WriteMessage(platform::PipeHandle& pipe, const std::vector<uint8_t>& message) noexcept {
  return WriteMessage(pipe, message, sealpipe::Deadline::After(sealpipe::kReplyTimeoutMs));
}

std::vector<uint8_t> ReadFramedMessage(platform::PipeHandle& pipe) noexcept {
  std::vector<uint8_t> reply;
  const uint32_t error =
      sealpipe::ReadReply(pipe, sealpipe::Deadline::After(sealpipe::kReplyTimeoutMs), &reply);
  // The server's close is how a reply ends here, complete or not; a reply cut off by the
  // deadline is no reply.
  if (error != platform::kErrorSuccess && !sealpipe::ServerClosed(error)) reply.clear();
  return reply;
}

}  // namespace Pipe_ContextMenus
