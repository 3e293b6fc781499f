// Uses the installed sealpipe.hpp: sealpipe's own interface through the header-only wrapper,
// so that only C crosses into the library.
#include <sealpipe.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

int main() {
  using namespace std::chrono_literals;
  const std::string pipe = "\\\\.\\pipe\\sealpipe-consumer-hpp-" + std::to_string(getpid());
  std::atomic<int> received{0};
  std::error_code error;
  {
    sealpipe::Server server = sealpipe::Server::Start(
        pipe,
        [&](uint8_t type, int32_t value, std::string_view text) {
          if (type == 6 && value == 5 && text == std::string_view("a\0b", 3)) ++received;
        },
        error);
    if (error) {
      std::printf("consumer_hpp: start failed: %s\n", error.message().c_str());
      return 1;
    }
    // Served once Start returns: no retry needed.
    error = sealpipe::SendCommand(pipe, 5, std::string_view("a\0b", 3), 5s);
  }
  const std::error_code gone = sealpipe::Send(pipe, 7, 1, "after the stop", 5s);
  // 1.2: a handler that replies, and the reply with its size.
  std::error_code reply_error;
  std::string reply;
  {
    sealpipe::Server answering = sealpipe::Server::Serve(
        pipe,
        [](const sealpipe::Message& message) -> std::optional<std::string> {
          return std::string(message.text) + "!";
        },
        reply_error);
    if (!reply_error)
      reply = sealpipe::Request(pipe, 1, 1, std::string_view("q\0", 2), reply_error);
  }
  const bool ok = !error && received.load() == 1 && gone == std::errc::no_such_file_or_directory &&
                  gone.category().name() == std::string("sealpipe") && !reply_error &&
                  reply == std::string("q\0!", 3);
  std::printf("consumer_hpp: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
