// The compatible server entry: one process-wide server that has no stop, whose name and
// callback a later successful call replaces.
#include <memory>
#include <mutex>
#include <string>

#include "codec/text_conversion.h"
#include "compat/compatible_server.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "server/pipe_server.h"
#include "state/module_state.h"

namespace sealpipe {
namespace {

// Every delivery uses the newest callback.
void DeliverToModuleCallback(void*, uint8_t type, int32_t value, const std::string& text, Call&) {
  const MessageCallback callback = State().callback.load(std::memory_order_acquire);
  if (callback == nullptr) return;
  // The callback takes a C string, which ends at the text's first zero, where WideToAnsi would
  // have cut it.
  callback(type, value, text.c_str());
}

struct CompatibleServer {
  // Serialises starts; never held while a callback runs.
  std::mutex lock;
  // Never stopped nor destroyed: hosts of this interface keep the library loaded.
  PipeServer* server = nullptr;
  std::u16string name;
};

CompatibleServer& Compatible() noexcept {
  static CompatibleServer* const compatible = new CompatibleServer;
  return *compatible;
}

bool StartCompatibleServer(const char* pipe_name, MessageCallback callback) {
  std::u16string name;
  const bool exact = AnsiToWideExact(pipe_name, &name);
  if (!exact) name = AnsiToWide(pipe_name);
  CompatibleServer& compatible = Compatible();
  std::lock_guard<std::mutex> guard(compatible.lock);
  {
    ModuleState& state = State();
    std::lock_guard<std::mutex> state_guard(state.ModuleLock);
    BuildCredential();
    // Before the first start nothing can deliver yet, so the callback can be in place before
    // the first message; a later call replaces it only once its name is served.
    if (compatible.server == nullptr) state.callback = callback;
  }
  if (compatible.server == nullptr) {
    std::unique_ptr<PipeServer> server;
    if (PipeServer::Start(name, CompatibleDelivery(), &server, exact) != platform::kErrorSuccess) {
      return false;
    }
    server->NeverStopped();
    compatible.server = server.release();
  } else if ((name != compatible.name || !exact) &&
             compatible.server->Redirect(name, exact) != platform::kErrorSuccess) {
    return false;
  }
  compatible.name = name;
  ModuleState& state = State();
  std::lock_guard<std::mutex> state_guard(state.ModuleLock);
  state.callback = callback;
  state.ServerPipeName = name;
  return true;
}

}  // namespace

Delivery CompatibleDelivery() noexcept {
  // Nothing is answered, the module's credential checks, and the lines go to stdout.
  Delivery delivery{};
  delivery.deliver = DeliverToModuleCallback;
  return delivery;
}

void CompatibleServerAtLoad() { Compatible(); }

void CompatibleServerBeforeFork() noexcept { Compatible().lock.lock(); }

void CompatibleServerAfterForkInParent() noexcept { Compatible().lock.unlock(); }

void CompatibleServerAfterForkInChild() noexcept {
  CompatibleServer& compatible = Compatible();
  compatible.server = nullptr;  // the parent's, with threads the child does not have
  compatible.name.clear();
  compatible.lock.unlock();
}

}  // namespace sealpipe

extern "C" SEALPIPE_API bool StartIpcServer(const char* pipe_name, MessageCallback callback) {
  if (pipe_name == nullptr) return false;
  try {
    return sealpipe::StartCompatibleServer(pipe_name, callback);
  } catch (...) {
    return false;
  }
}
