// request_server.cpp: answers each request with its text upper-cased, on sealpipe.hpp.
// Ends by itself after its first two requests.
// Usage: request_server [PIPE]   (default \\.\pipe\sealpipe-example-cpp)
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "sealpipe.hpp"

int main(int argc, char** argv) {
  const std::string pipe = argc > 1 ? argv[1] : "\\\\.\\pipe\\sealpipe-example-cpp";
  constexpr int kRequestsBeforeEnding = 2;
  std::mutex lock;
  std::condition_variable answered;
  int requests = 0;

  // The handler runs on library threads, possibly several at once; what it returns is sealed
  // and written back as the reply (std::nullopt: an empty reply).
  auto handler = [&](const sealpipe::Message& message) -> std::optional<std::string> {
    if (!message.checked) return std::nullopt;  // another product's, or another account's
    std::string upper(message.text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> hold(lock);
    std::printf("request %d: \"%.*s\" from pid %u, answered \"%s\"\n", ++requests,
                static_cast<int>(message.text.size()), message.text.data(), message.sender_pid,
                upper.c_str());
    std::fflush(stdout);
    answered.notify_all();
    return upper;
  };

  std::error_code error;
  sealpipe::Server server = sealpipe::Server::Serve(pipe, handler, error);
  if (error) {
    std::fprintf(stderr, "cannot serve %s: %s\n", pipe.c_str(), error.message().c_str());
    return 1;
  }
  std::printf("serving %s\n", pipe.c_str());  // clients may connect from here on
  std::fflush(stdout);

  std::unique_lock<std::mutex> hold(lock);
  answered.wait(hold, [&] { return requests >= kRequestsBeforeEnding; });
  hold.unlock();  // the handler takes the lock: Stop waits for its calls to return
  server.Stop();  // and for their replies to go out; the destructor would do the same
  std::printf("stopped after %d requests\n", requests);
  return 0;
}
