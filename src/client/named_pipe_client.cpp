#include "client/named_pipe_client.h"

#include <memory>
#include <new>

#include "console/console.h"
#include "server/request_assembly.h"

namespace Pipe_ContextMenus {

namespace platform = sealpipe::platform;

namespace {
constexpr uint32_t kBusyWaitMs = 10000;
}  // namespace

NamedPipesClient::~NamedPipesClient() = default;

bool NamedPipesClient::Connect() noexcept {
  for (;;) {
    const uint32_t error = platform::OpenPipe(name_, &pipe_);
    if (error == platform::kErrorSuccess) return true;
    if (error != platform::kErrorPipeBusy) {
      sealpipe::ConsolePrint("Could not open pipe. GLE=%d\n", static_cast<int>(error));
      return false;
    }
    // An instance that frees during the wait may be taken by another client before we open
    // it; then the next open is busy again and we wait again.
    if (platform::WaitForPipe(name_, kBusyWaitMs) != platform::kErrorSuccess) {
      sealpipe::ConsolePrint("Could not open pipe: 10 second wait timed out.");
      return false;
    }
  }
}

bool WriteMessage(platform::PipeHandle& pipe, const std::vector<uint8_t>& message) noexcept {
  if (message.empty()) return true;
  if (message.size() > UINT32_MAX) return false;
  const uint32_t size = static_cast<uint32_t>(message.size());
  uint32_t written = 0;
  while (written < size) {
    uint32_t step = 0;
    const uint32_t error =
        platform::WritePipe(pipe, message.data() + written, size - written, &step);
    if (error != platform::kErrorSuccess) {
      if (error != platform::kErrorBrokenPipe) {
        sealpipe::ConsolePrint("WriteFile to pipe failed. GLE=%d\n", static_cast<int>(error));
      }
      return false;
    }
    // A synchronous write always makes progress; one that does not would spin forever.
    if (step == 0) return false;
    written += step;
  }
  return true;
}

std::vector<uint8_t> ReadFramedMessage(platform::PipeHandle& pipe) noexcept {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[sealpipe::kPipeReadBufferSize]());
  if (!buffer) {
    sealpipe::ConsolePrint("\nERROR - Pipe Server Failure:\n");
    sealpipe::ConsolePrint("InstanceThread got an unexpected NULL heap allocation.\n");
    sealpipe::ConsolePrint("InstanceThread exitting.\n");
    return {};
  }
  try {
    sealpipe::FramedMessageAssembly assembly;
    for (;;) {
      uint32_t delivered = 0;
      const uint32_t error =
          platform::ReadPipe(pipe, buffer.get(), sealpipe::kPipeReadBufferSize, &delivered);
      if (error != platform::kErrorSuccess && error != platform::kErrorMoreData) break;
      // Unlike the server's loop, a read of 0 bytes does not end the reply.
      if (assembly.Append(buffer.get(), delivered)) break;
    }
    return assembly.TakeBytes();
  } catch (...) {
    return {};
  }
}

}  // namespace Pipe_ContextMenus
