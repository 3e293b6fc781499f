#include "server/pipe_server.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "codec/message.h"
#include "codec/module_state.h"
#include "codec/text_conversion.h"
#include "console/console.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "server/request_assembly.h"

namespace sealpipe {
namespace {

// What the listener hands to an instance handler. The handler frees it at once.
struct InstanceCell {
  platform::PipeHandle instance;
};

void ReportAllocationFailure() {
  ConsolePrint("\nERROR - Pipe Server Failure:\n");
  ConsolePrint("InstanceThread got an unexpected NULL heap allocation.\n");
  ConsolePrint("InstanceThread exitting.\n");
}

}  // namespace

void DeliverRequest(std::vector<uint8_t> request) noexcept {
  try {
    const ReceivedMessage message(std::move(request));
    std::u16string payload;
    const int32_t value = IPC_ContextMenus::IPCIf().ParseMessage(message, payload);
    MessageCallback callback = nullptr;
    {
      ModuleState& state = State();
      std::lock_guard<std::mutex> guard(state.ModuleLock);
      callback = state.callback;
    }
    if (callback == nullptr) return;
    const std::string text = WideToAnsi(payload);
    callback(message.type, value, text.c_str());
  } catch (...) {
    // Neither a failed allocation nor an exception escaping a host callback may take the
    // instance thread, and with it the host process, down.
  }
}

void InstanceHandler(void* instance_cell) noexcept {
  if (instance_cell == nullptr) return;
  platform::PipeHandle pipe;
  {
    std::unique_ptr<InstanceCell> cell(static_cast<InstanceCell*>(instance_cell));
    pipe = std::move(cell->instance);
  }

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPipeReadBufferSize]());
  if (!buffer) {
    ReportAllocationFailure();
    pipe.Close();
    return;
  }

  std::vector<uint8_t> request;
  try {
    request = ReadRequest(
        [&pipe](void* into, uint32_t size, uint32_t* delivered) {
          return platform::ReadPipe(pipe, into, size, delivered);
        },
        buffer.get());
  } catch (...) {
    // The request outgrew memory: it is dropped, and the connection is closed as usual.
  }
  buffer.reset();

  if (!request.empty()) DeliverRequest(std::move(request));

  platform::FlushPipe(pipe);
  platform::DisconnectPipeInstance(pipe);
  pipe.Close();
  ConsolePrint("InstanceThread exiting. ThreadID=%u\n", platform::CurrentThreadId());
}

void ListenerLoop(void*) noexcept {
  for (;;) {
    std::u16string pipe_name;
    try {
      ModuleState& state = State();
      std::lock_guard<std::mutex> guard(state.ModuleLock);
      pipe_name = state.ServerPipeName;
    } catch (...) {
      return;
    }
    ConsolePrint("Pipe Server: Main thread awaiting client connection on %s\n",
                           WideToAnsi(pipe_name).c_str());

    platform::PipeHandle instance;
    uint32_t error = platform::CreatePipeInstance(pipe_name, &instance);
    if (error != platform::kErrorSuccess) {
      ConsolePrint("CreateNamedPipe failed, GLE=%d.\n", static_cast<int>(error));
      return;
    }

    // A client may connect between creation and the wait (535), or even connect, write and
    // close in that window (232): what it wrote is still readable, so both count as a
    // connection. Ending the listener on 232 would lose that message and stop the server.
    error = platform::ConnectPipeInstance(instance);
    if (error != platform::kErrorSuccess && error != platform::kErrorPipeConnected &&
        error != platform::kErrorNoData) {
      instance.Close();
      return;
    }
    ConsolePrint("Client connected, creating a processing thread.\n");

    std::unique_ptr<InstanceCell> cell(new (std::nothrow) InstanceCell{std::move(instance)});
    error = cell ? platform::StartDetachedThread(InstanceHandler, cell.get())
                 : platform::kErrorNotEnoughMemory;
    if (error != platform::kErrorSuccess) {
      ConsolePrint("CreateThread failed, GLE=%d.\n", static_cast<int>(error));
      return;  // the cell, and with it the connected instance, is released here
    }
    cell.release();  // the instance handler owns it now
  }
}

}  // namespace sealpipe

extern "C" SEALPIPE_API bool StartIpcServer(const char* pipe_name, MessageCallback callback) {
  if (pipe_name == nullptr) return false;
  try {
    {
      sealpipe::ModuleState& state = sealpipe::State();
      std::lock_guard<std::mutex> guard(state.ModuleLock);
      state.callback = callback;
      state.ServerPipeName = sealpipe::AnsiToWide(pipe_name);
      sealpipe::BuildCredential();
    }
    return sealpipe::platform::StartDetachedThread(sealpipe::ListenerLoop, nullptr) ==
           sealpipe::platform::kErrorSuccess;
  } catch (...) {
    return false;
  }
}
