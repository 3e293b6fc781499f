// sealpipe's own server functions, on the same server core as the compatible start.
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "api/api_support.h"
#include "codec/message.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "server/pipe_server.h"
#include "state/settings.h"

struct sealpipe_server {
  // One of the two handler forms, or neither.
  sealpipe_message_fn on_message = nullptr;
  sealpipe_request_fn on_request = nullptr;
  void* context = nullptr;
  std::unique_ptr<sealpipe::PipeServer> server;
  // Stops in progress. A handler may stop its own server while the host stops it too: the
  // last of those calls to return frees the server, so none of them touches freed memory.
  std::atomic<int> stops{0};
};

struct sealpipe_call {
  sealpipe::Call* call;
};

namespace sealpipe {
namespace {

// `server` may be freed by a stop inside the handler: nothing of it is touched once the
// handler has been called. `text` is UTF-8 (the delivery asks for it).
void DeliverToHandler(void* context, uint8_t type, int32_t value, const std::string& text,
                      Call& call) {
  const auto* server = static_cast<const sealpipe_server*>(context);
  void* const handler_context = server->context;
  if (const sealpipe_message_fn on_message = server->on_message) {
    on_message(handler_context, type, value, text.c_str(), text.size());
    return;
  }
  const sealpipe_request_fn on_request = server->on_request;
  if (on_request == nullptr) return;
  // A failed check is a fact here, not a value: 120's exemption is the compatible callback's.
  static const std::string kNoText;
  const std::string& shown = call.checked ? text : kNoText;
  sealpipe_message message;
  message.type = type;
  message.value = call.checked ? value : kFailedCheckValue;
  message.text = shown.c_str();
  message.text_size = shown.size();
  message.checked = call.checked ? 1 : 0;
  message.sender_pid = call.sender_pid;
  sealpipe_call handle{&call};
  on_request(handler_context, &message, &handle);
}

uint32_t Serve(const char* pipe_name, sealpipe_message_fn on_message,
               sealpipe_request_fn on_request, void* context, const sealpipe_options* options,
               sealpipe_server** server) {
  if (server == nullptr) return platform::kErrorInvalidParameter;
  *server = nullptr;
  if (pipe_name == nullptr) return platform::kErrorInvalidParameter;
  CallerOptions read;
  if (const uint32_t error = ReadCallerOptions(options, &read)) return error;
  std::u16string name;
  if (const uint32_t error = PipeNameFromUtf8(pipe_name, &name)) return error;
  std::unique_ptr<sealpipe_server> started(new sealpipe_server);
  started->on_message = on_message;
  started->on_request = on_request;
  started->context = context;
  Delivery delivery{};
  delivery.deliver = DeliverToHandler;
  delivery.context = started.get();
  delivery.answer = true;
  delivery.credential = std::move(read.credential);
  delivery.quiet = true;
  delivery.tell_sender = true;
  delivery.utf8_text = true;
  const uint32_t error = PipeServer::Start(name, std::move(delivery), &started->server);
  if (error != platform::kErrorSuccess) return error;
  *server = started.release();
  return platform::kErrorSuccess;
}

uint32_t Reply(sealpipe_call* call, const char* text, size_t text_size) {
  if (call == nullptr || call->call == nullptr || call->call->replied) {
    return platform::kErrorInvalidParameter;
  }
  // Refused before converting: a text that cannot fit needs no copy to say so.
  if (text_size > kMaxMessageBytes - kFixedHeaderSize) return platform::kErrorInvalidParameter;
  std::u16string reply;
  if (const uint32_t error = WireTextFromUtf8(text, text_size, &reply)) return error;
  if (reply.size() > (kMaxMessageBytes - kFixedHeaderSize) / 2) {
    return platform::kErrorInvalidParameter;
  }
  call->call->reply = std::move(reply);
  call->call->replied = true;
  return platform::kErrorSuccess;
}

}  // namespace
}  // namespace sealpipe

extern "C" SEALPIPE_API uint32_t sealpipe_server_start(const char* pipe_name,
                                                       sealpipe_message_fn on_message,
                                                       void* context, sealpipe_server** server) {
  try {
    return sealpipe::Serve(pipe_name, on_message, nullptr, context, nullptr, server);
  } catch (...) {
    return sealpipe::platform::kErrorNotEnoughMemory;
  }
}

extern "C" SEALPIPE_API uint32_t sealpipe_serve(const char* pipe_name,
                                                sealpipe_request_fn on_request, void* context,
                                                const sealpipe_options* options,
                                                sealpipe_server** server) {
  try {
    return sealpipe::Serve(pipe_name, nullptr, on_request, context, options, server);
  } catch (...) {
    return sealpipe::platform::kErrorNotEnoughMemory;
  }
}

extern "C" SEALPIPE_API uint32_t sealpipe_reply(sealpipe_call* call, const char* text,
                                                size_t text_size) {
  try {
    return sealpipe::Reply(call, text, text_size);
  } catch (...) {
    return sealpipe::platform::kErrorNotEnoughMemory;
  }
}

extern "C" SEALPIPE_API uint32_t sealpipe_server_get_stats(sealpipe_server* server,
                                                           sealpipe_server_stats* stats) {
  constexpr size_t kKnownSize =
      offsetof(sealpipe_server_stats, handlers_peak) + sizeof(stats->handlers_peak);
  if (server == nullptr || stats == nullptr || stats->size < kKnownSize) {
    return sealpipe::platform::kErrorInvalidParameter;
  }
  const sealpipe::ServerStats read = server->server->Stats();
  stats->delivered = read.delivered;
  stats->failed_checks = read.failed_checks;
  stats->timed_out = read.timed_out;
  stats->shed = read.shed;
  stats->refused_peers = read.refused_peers;
  stats->too_large = read.too_large;
  stats->handlers_now = read.handlers_now;
  stats->handlers_peak = read.handlers_peak;
  return sealpipe::platform::kErrorSuccess;
}

extern "C" SEALPIPE_API void sealpipe_server_stop(sealpipe_server* server) {
  if (server == nullptr) return;
  server->stops.fetch_add(1);
  // PipeServer::Stop is noexcept and safe from several threads at once.
  server->server->Stop();
  if (server->stops.fetch_sub(1) == 1) delete server;
}
