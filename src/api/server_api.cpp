// sealpipe's own server functions, on the same server core as the compatible start.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "api/api_support.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "server/pipe_server.h"
#include "state/module_state.h"

struct sealpipe_server {
  sealpipe_message_fn on_message = nullptr;
  void* context = nullptr;
  std::unique_ptr<sealpipe::PipeServer> server;
  // Stops in progress. A handler may stop its own server while the host stops it too: the
  // last of those calls to return frees the server, so none of them touches freed memory.
  std::atomic<int> stops{0};
};

namespace sealpipe {
namespace {

void DeliverToHandler(void* context, uint8_t type, int32_t value, const std::string& text, Call&) {
  const auto* server = static_cast<const sealpipe_server*>(context);
  if (server->on_message == nullptr) return;
  const sealpipe_message_fn on_message = server->on_message;
  void* const handler_context = server->context;
  // `server` may be freed by a stop inside the handler; nothing of it is touched after this.
  on_message(handler_context, type, value, text.c_str(), text.size());
}

}  // namespace
}  // namespace sealpipe

extern "C" SEALPIPE_API uint32_t sealpipe_server_start(const char* pipe_name,
                                                       sealpipe_message_fn on_message,
                                                       void* context, sealpipe_server** server) {
  namespace platform = sealpipe::platform;
  if (server == nullptr) return platform::kErrorInvalidParameter;
  *server = nullptr;
  if (pipe_name == nullptr) return platform::kErrorInvalidParameter;
  try {
    std::u16string name;
    if (const uint32_t error = sealpipe::PipeNameFromAnsi(pipe_name, &name)) return error;
    {
      sealpipe::ModuleState& state = sealpipe::State();
      std::lock_guard<std::mutex> guard(state.ModuleLock);
      sealpipe::BuildCredential();
    }
    std::unique_ptr<sealpipe_server> started(new sealpipe_server);
    started->on_message = on_message;
    started->context = context;
    const uint32_t error = sealpipe::PipeServer::Start(
        name, sealpipe::Delivery{sealpipe::DeliverToHandler, started.get(), true},
        &started->server);
    if (error != platform::kErrorSuccess) return error;
    *server = started.release();
    return platform::kErrorSuccess;
  } catch (...) {
    return platform::kErrorNotEnoughMemory;
  }
}

extern "C" SEALPIPE_API void sealpipe_server_stop(sealpipe_server* server) {
  if (server == nullptr) return;
  server->stops.fetch_add(1);
  // PipeServer::Stop is noexcept and safe from several threads at once.
  server->server->Stop();
  if (server->stops.fetch_sub(1) == 1) delete server;
}
