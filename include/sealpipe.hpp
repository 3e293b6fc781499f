// sealpipe's own interface for C++: header-only over the C functions of sealpipe.h, so that only
// C crosses the library boundary and any compiler (MSVC included) can use a library built by
// another. Expected failures come back as std::error_code in the sealpipe category, whose
// messages are sealpipe_error_text(); nothing here throws for them.
#ifndef SEALPIPE_HPP_
#define SEALPIPE_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "sealpipe.h"

namespace sealpipe {

class ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sealpipe"; }
  std::string message(int error) const override {
    return sealpipe_error_text(static_cast<uint32_t>(error));
  }
};

inline const std::error_category& Category() noexcept {
  static const ErrorCategory category;
  return category;
}

inline std::error_code MakeErrorCode(uint32_t error) noexcept {
  return std::error_code(static_cast<int>(error), Category());
}

// A message handler: type, value and the text with its size (embedded NULs kept).
using MessageHandler = std::function<void(uint8_t type, int32_t value, std::string_view text)>;

// A running server; destroying it stops it (see sealpipe_server_stop).
//
// The handler lives in a block that every handler call holds while it runs, beside the Server's
// own hold: a handler that stops its own server (Stop or the destructor, from inside the call)
// keeps running on a live handler, and the block goes with whichever hold ends last.
class Server {
 public:
  Server() noexcept = default;
  Server(Server&& other) noexcept
      : server_(other.server_.exchange(nullptr)), handler_(other.handler_.exchange(nullptr)) {}
  Server& operator=(Server&& other) noexcept {
    if (this != &other) {
      Stop();
      server_ = other.server_.exchange(nullptr);
      handler_ = other.handler_.exchange(nullptr);
    }
    return *this;
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Stop(); }

  // Serves `pipe_name` with `handler` once it returns without error.
  static Server Start(const std::string& pipe_name, MessageHandler handler,
                      std::error_code& error) {
    Server server;
    HeldHandler* held = new HeldHandler{std::move(handler), {1}};
    sealpipe_server* started = nullptr;
    error = MakeErrorCode(
        sealpipe_server_start(pipe_name.c_str(), &Server::Deliver, held, &started));
    if (error) {
      HeldHandler::Release(held);
      return server;
    }
    server.handler_ = held;
    server.server_ = started;
    return server;
  }

  explicit operator bool() const noexcept { return server_ != nullptr; }

  // Waits for running handler calls (but the caller's own, from inside a handler); afterwards
  // none starts. A handler's Stop and the owner's may meet: one of them stops the server.
  void Stop() noexcept {
    sealpipe_server_stop(server_.exchange(nullptr));
    HeldHandler::Release(handler_.exchange(nullptr));
  }

 private:
  struct HeldHandler {
    MessageHandler handler;
    std::atomic<int> holds;
    static void Release(HeldHandler* held) noexcept {
      if (held != nullptr && held->holds.fetch_sub(1) == 1) delete held;
    }
  };

  static void Deliver(void* context, uint8_t type, int32_t value, const char* text,
                      size_t text_size) {
    // A call starts only while the server runs, so the Server's hold is still there to add to.
    auto* held = static_cast<HeldHandler*>(context);
    held->holds.fetch_add(1);
    try {
      held->handler(type, value, std::string_view(text, text_size));
    } catch (...) {
      // An exception cannot cross the library's C boundary; the message is handled as far as
      // the handler got.
    }
    HeldHandler::Release(held);
  }

  std::atomic<sealpipe_server*> server_{nullptr};
  std::atomic<HeldHandler*> handler_{nullptr};
};

// Sends one message and waits, at most `timeout` in all (zero: the compatible waits). `reply`,
// when given, receives the reply's text, or stays empty when the server closed without one.
inline std::error_code Send(const std::string& pipe_name, uint8_t type, uint32_t value,
                            std::string_view payload, std::chrono::milliseconds timeout,
                            std::optional<std::string>* reply = nullptr) {
  char* text = nullptr;
  const uint32_t error =
      sealpipe_send(pipe_name.c_str(), type, value, payload.data(), payload.size(),
                    static_cast<uint32_t>(timeout.count()), reply != nullptr ? &text : nullptr);
  if (reply != nullptr) {
    // Freed by the library that allocated it, whatever happens to the copy.
    const std::unique_ptr<char, void (*)(char*)> owned(text, ReleaseIPC);
    *reply = owned ? std::optional<std::string>(std::in_place, owned.get()) : std::nullopt;
  }
  return MakeErrorCode(error);
}

// Sends a context-menu command; success once the server has read it.
inline std::error_code SendCommand(const std::string& pipe_name, uint32_t command,
                                   std::string_view text, std::chrono::milliseconds timeout) {
  return MakeErrorCode(sealpipe_send_command(pipe_name.c_str(), command, text.data(), text.size(),
                                             static_cast<uint32_t>(timeout.count())));
}

}  // namespace sealpipe

#endif  // SEALPIPE_HPP_
