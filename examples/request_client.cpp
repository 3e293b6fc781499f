// request_client.cpp: sends two requests to request_server and prints the replies.
// Usage: request_client [PIPE]   (default \\.\pipe\sealpipe-example-cpp, the server's)
#include <chrono>
#include <cstdio>
#include <string>

#include "sealpipe.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string pipe = argc > 1 ? argv[1] : "\\\\.\\pipe\\sealpipe-example-cpp";
  sealpipe::Options options;
  options.timeout = 10s;  // the whole exchange; the credential stays the build's

  for (const char* text : {"hello", "sealed pipes"}) {
    std::error_code error;
    // Type 1, value 0: returns once the server's handler has answered.
    const std::string reply = sealpipe::Request(pipe, 1, 0, text, error, options);
    if (error) {
      // sealpipe::Errc::not_found, say, when no server serves the name.
      std::fprintf(stderr, "request \"%s\" failed: %s\n", text, error.message().c_str());
      return 1;
    }
    std::printf("\"%s\" -> \"%s\"\n", text, reply.c_str());
  }
  return 0;
}
