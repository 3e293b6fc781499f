// A one-connection pipe server built straight on the platform layer, for testing clients
// against exactly the replies, pieces and closes a test asks for.
//
// The instance is created in the constructor, so the pipe exists before any client tries to
// open it. A thread then waits for one client and plays the script: read the request (or not),
// write the reply pieces one write each, then end the connection. What it saw is available once
// WaitUntilDone() returns true.
#ifndef SEALPIPE_TESTS_SUPPORT_SCRIPTED_PIPE_SERVER_H_
#define SEALPIPE_TESTS_SUPPORT_SCRIPTED_PIPE_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace sealpipe::test {

class ScriptedPipeServer {
 public:
  enum class RequestRead {
    kNone,          // reply without reading anything
    kFramed,        // read until the total declared in the first 4 bytes arrived, or a read fails
    kUntilFailure,  // read until a read fails (normally the client's close)
    kOnce           // one read, whatever it delivers: proof that the client has begun writing
  };
  enum class Ending {
    kFlushDisconnectClose,  // what the library's own server does
    kClose                  // close the instance without flushing or disconnecting
  };
  struct Script {
    RequestRead read = RequestRead::kNone;
    std::vector<std::vector<uint8_t>> reply_pieces;
    Ending ending = Ending::kFlushDisconnectClose;
  };

  ScriptedPipeServer(std::u16string name, Script script);
  ScriptedPipeServer(const ScriptedPipeServer&) = delete;
  ScriptedPipeServer& operator=(const ScriptedPipeServer&) = delete;
  // Joins the thread; a server still waiting for its client is released by a client of its own.
  // Close the test's client ends first: a script reading until failure waits for their close.
  ~ScriptedPipeServer();

  // The error of creating the instance; when it is not 0 nothing else happens.
  uint32_t creation_error() const noexcept { return creation_error_; }

  // Waits until the script has been played to its end. False after the generous time-out.
  bool WaitUntilDone();

  // Valid after WaitUntilDone() returned true.
  uint32_t connect_error() const noexcept { return connect_error_; }
  const std::vector<uint8_t>& request() const noexcept { return request_; }
  // The error of the read that ended the request read: 0 when a framed read got its total.
  uint32_t request_end_error() const noexcept { return request_end_error_; }
  // Reads that succeeded with no bytes while reading the request.
  uint32_t empty_request_reads() const noexcept { return empty_request_reads_; }
  // One error per reply piece written (0 for a piece written whole).
  const std::vector<uint32_t>& write_errors() const noexcept { return write_errors_; }

 private:
  void Play();
  void ReadRequest();

  std::u16string name_;
  Script script_;
  platform::PipeHandle instance_;
  uint32_t creation_error_ = 0;
  uint32_t connect_error_ = 0;
  std::vector<uint8_t> request_;
  uint32_t request_end_error_ = 0;
  uint32_t empty_request_reads_ = 0;
  std::vector<uint32_t> write_errors_;

  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool connected_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_SCRIPTED_PIPE_SERVER_H_
