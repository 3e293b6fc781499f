// Helpers shared by the pipe tests of the platform suite: text as bytes, whole writes, single
// reads, a message and then the end, an open that rides out a busy pipe and a connected
// server/client pair.
#ifndef SEALPIPE_TESTS_PLATFORM_PIPE_TEST_HELPERS_H_
#define SEALPIPE_TESTS_PLATFORM_PIPE_TEST_HELPERS_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/pseudo_random_bytes.h"

namespace sealpipe::test {

inline std::vector<uint8_t> TextBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Writes every byte, looping as the contract asks of callers; the first failure ends it.
inline uint32_t WriteAll(platform::PipeHandle& pipe, const std::vector<uint8_t>& data) {
  size_t written = 0;
  do {
    uint32_t now = 0;
    const uint32_t result = platform::WritePipe(pipe, data.data() + written,
                                                static_cast<uint32_t>(data.size() - written), &now);
    if (result != platform::kErrorSuccess) {
      return result;
    }
    written += now;
  } while (written < data.size());
  return platform::kErrorSuccess;
}

struct ReadResult {
  uint32_t error;
  std::vector<uint8_t> bytes;
};

inline ReadResult ReadOnce(platform::PipeHandle& pipe, uint32_t size) {
  std::vector<uint8_t> buffer(size);
  uint32_t bytes_read = 0xFFFFFFFF;
  const uint32_t error = platform::ReadPipe(pipe, buffer.data(), size, &bytes_read);
  buffer.resize(bytes_read <= size ? bytes_read : 0);
  return {error, buffer};
}

// Opens `name` as a client, waiting up to `wait_ms` at a time while every instance is busy.
inline uint32_t OpenWhenFree(const std::u16string& name, platform::PipeHandle* client,
                             uint32_t wait_ms) {
  uint32_t opened = platform::OpenPipe(name, client);
  while (opened == platform::kErrorPipeBusy) {
    platform::WaitForPipe(name, wait_ms);
    opened = platform::OpenPipe(name, client);
  }
  return opened;
}

// Reads what the peer sent in exchange `exchange`, which must be `expected`, and then the end of
// the connection. False, with the failure reported, when the first read brings anything else.
inline bool ReadsThisThenTheEnd(platform::PipeHandle& pipe, const std::vector<uint8_t>& expected,
                                int exchange, uint32_t read_size) {
  const ReadResult message = ReadOnce(pipe, read_size);
  if (message.bytes != expected) {
    ADD_FAILURE() << "exchange " << exchange << " read " << message.bytes.size()
                  << " bytes, result " << message.error;
    return false;
  }
  EXPECT_EQ(ReadOnce(pipe, read_size).error, platform::kErrorBrokenPipe);
  return true;
}

// ConnectPipeInstance after the client has already opened the pipe: Win32 reports the
// connection as ERROR_PIPE_CONNECTED, Linux as a plain success.
inline bool IsConnectResult(uint32_t result) {
  return result == platform::kErrorSuccess || result == platform::kErrorPipeConnected;
}

// What a read on a client end reports once the server has gone: Wine says "not connected".
inline bool IsClientEndOfPipe(uint32_t result) {
  return result == platform::kErrorBrokenPipe || result == platform::kErrorPipeNotConnected;
}

// A server instance with one client connected to it.
struct ConnectedPipe {
  std::u16string name;
  platform::PipeHandle server;
  platform::PipeHandle client;
};

// Creates the instance, opens it, and completes the connection on the server side.
inline bool ConnectPair(const std::u16string& name, ConnectedPipe* pair) {
  pair->name = name;
  return platform::CreatePipeInstance(name, &pair->server) == platform::kErrorSuccess &&
         platform::OpenPipe(name, &pair->client) == platform::kErrorSuccess &&
         IsConnectResult(platform::ConnectPipeInstance(pair->server));
}

}  // namespace sealpipe::test

// The pipe tests live in this namespace, next to the code they test, and call the helpers they
// use most without a qualifier.
namespace sealpipe::platform {

using test::ConnectedPipe;
using test::ConnectPair;
using test::PseudoRandomBytes;
using test::ReadOnce;
using test::TextBytes;
using test::WriteAll;

}  // namespace sealpipe::platform

#endif  // SEALPIPE_TESTS_PLATFORM_PIPE_TEST_HELPERS_H_
