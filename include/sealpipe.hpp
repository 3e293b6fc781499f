// sealpipe's own interface for C++: header-only over the C functions of sealpipe.h, so that only
// C crosses the library boundary and any compiler (MSVC included) can use a library built by
// another. Expected failures come back as std::error_code in the sealpipe category, whose
// messages are sealpipe_error_text(); nothing here throws for them.
#ifndef SEALPIPE_HPP_
#define SEALPIPE_HPP_

#if defined(_MSVC_LANG) ? _MSVC_LANG < 201703L : __cplusplus < 201703L
#error "sealpipe.hpp needs C++17 or later: compile with -std=c++17 or /std:c++17, or use sealpipe.h."
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "sealpipe.h"

namespace sealpipe {

class ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sealpipe"; }
  std::string message(int error) const override {
    return sealpipe_error_text(static_cast<uint32_t>(error));
  }
  // The portable meaning of a result, where std::errc has one: `error == std::errc::timed_out`
  // holds for SEALPIPE_E_TIMEOUT.
  std::error_condition default_error_condition(int error) const noexcept override {
    switch (error) {
      case SEALPIPE_E_NOT_FOUND:
        return std::make_error_condition(std::errc::no_such_file_or_directory);
      case SEALPIPE_E_REFUSED:
        return std::make_error_condition(std::errc::permission_denied);
      case SEALPIPE_E_NO_MEMORY:
        return std::make_error_condition(std::errc::not_enough_memory);
      case SEALPIPE_E_INVALID_ARGUMENT:
      case SEALPIPE_E_BAD_NAME:
        return std::make_error_condition(std::errc::invalid_argument);
      case SEALPIPE_E_BROKEN_PIPE:
        return std::make_error_condition(std::errc::broken_pipe);
      case SEALPIPE_E_TIMEOUT:
        return std::make_error_condition(std::errc::timed_out);
      default:
        return std::error_condition(error, *this);
    }
  }
};

inline const std::error_category& Category() noexcept {
  static const ErrorCategory category;
  return category;
}

inline std::error_code MakeErrorCode(uint32_t error) noexcept {
  return std::error_code(static_cast<int>(error), Category());
}

// The results by name, for comparing with a std::error_code: `error == sealpipe::Errc::timeout`.
enum class Errc : uint32_t {
  not_found = SEALPIPE_E_NOT_FOUND,
  refused = SEALPIPE_E_REFUSED,
  no_memory = SEALPIPE_E_NO_MEMORY,
  check_failed = SEALPIPE_E_CHECK_FAILED,
  invalid_argument = SEALPIPE_E_INVALID_ARGUMENT,
  broken_pipe = SEALPIPE_E_BROKEN_PIPE,
  bad_name = SEALPIPE_E_BAD_NAME,
  timeout = SEALPIPE_E_TIMEOUT,
};

inline std::error_code make_error_code(Errc error) noexcept {
  return MakeErrorCode(static_cast<uint32_t>(error));
}

// A message handler: type, value and the text with its size (embedded NULs kept).
using MessageHandler = std::function<void(uint8_t type, int32_t value, std::string_view text)>;

// One request as a RequestHandler sees it; `text` is valid during the call only.
struct Message {
  uint8_t type = 0;
  int32_t value = 0;       // -1 when the check failed
  std::string_view text;   // UTF-8, embedded NULs kept; empty when the check failed
  bool checked = false;    // the credential check passed
  uint32_t sender_pid = 0; // the sending process; 0 if unknown
};

// A request handler: what it returns is the reply, sealed and written back once it returns;
// std::nullopt (or an exception) answers with the empty reply.
using RequestHandler = std::function<std::optional<std::string>(const Message& message)>;

// What a server or a send may set: a credential of its own (empty: the build's), and for sends
// the time-out of the whole exchange (zero: the compatible waits).
struct Options {
  std::string credential;
  std::chrono::milliseconds timeout{0};
};

// What a server has done since it started: see sealpipe_server_stats.
using ServerStats = sealpipe_server_stats;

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
    return Launch(
        [&](HeldHandler* held, sealpipe_server** started) {
          return sealpipe_server_start(pipe_name.c_str(), &Server::DeliverMessage, held, started);
        },
        HeldHandler::Of(std::move(handler)), error);
  }

  // Serves `pipe_name` with a handler that may reply, once it returns without error.
  static Server Serve(const std::string& pipe_name, RequestHandler handler,
                      std::error_code& error, const Options& options = {}) {
    return Launch(
        [&](HeldHandler* held, sealpipe_server** started) {
          const sealpipe_options c_options{
              sizeof(sealpipe_options),
              options.credential.empty() ? nullptr : options.credential.c_str(), 0};
          return sealpipe_serve(pipe_name.c_str(), &Server::DeliverRequest, held, &c_options,
                                started);
        },
        HeldHandler::Of(std::move(handler)), error);
  }

  // The server's counters so far; zero for a stopped server.
  ServerStats Stats() const noexcept {
    ServerStats stats{};
    stats.size = sizeof(stats);
    sealpipe_server_get_stats(server_.load(), &stats);
    return stats;
  }

  explicit operator bool() const noexcept { return server_ != nullptr; }

  // Waits for running handler calls (but the caller's own, from inside a handler); afterwards
  // none starts (see sealpipe_server_stop for the order). A handler's Stop and the owner's may
  // meet: one of them stops the server. A second Stop does nothing.
  void Stop() noexcept {
    sealpipe_server_stop(server_.exchange(nullptr));
    HeldHandler::Release(handler_.exchange(nullptr));
  }

 private:
  struct HeldHandler {
    MessageHandler on_message;
    RequestHandler on_request;
    std::atomic<int> holds{1};
    static HeldHandler* Of(MessageHandler handler) {
      auto* held = new HeldHandler;
      held->on_message = std::move(handler);
      return held;
    }
    static HeldHandler* Of(RequestHandler handler) {
      auto* held = new HeldHandler;
      held->on_request = std::move(handler);
      return held;
    }
    static void Release(HeldHandler* held) noexcept {
      if (held != nullptr && held->holds.fetch_sub(1) == 1) delete held;
    }
  };

  template <typename StartFunction>
  static Server Launch(StartFunction&& start, HeldHandler* held, std::error_code& error) {
    Server server;
    sealpipe_server* started = nullptr;
    error = MakeErrorCode(start(held, &started));
    if (error) {
      HeldHandler::Release(held);
      return server;
    }
    server.handler_ = held;
    server.server_ = started;
    return server;
  }

  // A call starts only while the server runs, so the Server's hold is still there to add to.
  // An exception cannot cross the library's C boundary: the message is handled as far as the
  // handler got.
  static void DeliverMessage(void* context, uint8_t type, int32_t value, const char* text,
                             size_t text_size) {
    auto* held = static_cast<HeldHandler*>(context);
    held->holds.fetch_add(1);
    try {
      held->on_message(type, value, std::string_view(text, text_size));
    } catch (...) {
    }
    HeldHandler::Release(held);
  }

  static void DeliverRequest(void* context, const sealpipe_message* message,
                             sealpipe_call* call) {
    auto* held = static_cast<HeldHandler*>(context);
    held->holds.fetch_add(1);
    try {
      const Message seen{message->type, message->value,
                         std::string_view(message->text, message->text_size),
                         message->checked != 0, message->sender_pid};
      const std::optional<std::string> reply = held->on_request(seen);
      if (reply && !reply->empty()) sealpipe_reply(call, reply->data(), reply->size());
    } catch (...) {
    }
    HeldHandler::Release(held);
  }

  std::atomic<sealpipe_server*> server_{nullptr};
  std::atomic<HeldHandler*> handler_{nullptr};
};

// Sends one message and waits, at most `timeout` in all (zero: the compatible waits); success
// as for sealpipe_send. `reply`, when given, receives the reply's text (up to its first NUL), or
// std::nullopt when the answer was empty.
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

// Sends a context-menu command; success as for sealpipe_send (from a sealpipe server: its
// handler returned).
inline std::error_code SendCommand(const std::string& pipe_name, uint32_t command,
                                   std::string_view text, std::chrono::milliseconds timeout) {
  return MakeErrorCode(sealpipe_send_command(pipe_name.c_str(), command, text.data(), text.size(),
                                             static_cast<uint32_t>(timeout.count())));
}

// Sends one request and returns the server's reply (empty for the empty reply, or on Linux a
// compatible server's clean close), embedded NULs kept; `error` says whether it was answered.
inline std::string Request(const std::string& pipe_name, uint8_t type, uint32_t value,
                           std::string_view payload, std::error_code& error,
                           const Options& options = {}) {
  const sealpipe_options c_options{
      sizeof(sealpipe_options), options.credential.empty() ? nullptr : options.credential.c_str(),
      static_cast<uint32_t>(options.timeout.count())};
  char* text = nullptr;
  size_t size = 0;
  error = MakeErrorCode(sealpipe_request(pipe_name.c_str(), type, value, payload.data(),
                                         payload.size(), &c_options, &text, &size));
  // Freed by the library that allocated it, whatever happens to the copy.
  const std::unique_ptr<char, void (*)(char*)> owned(text, sealpipe_free);
  return owned ? std::string(owned.get(), size) : std::string();
}

}  // namespace sealpipe

namespace std {
template <>
struct is_error_code_enum<sealpipe::Errc> : true_type {};
}  // namespace std

#endif  // SEALPIPE_HPP_
