// Running the sealpipe tool from the end-to-end suite, and the small fixtures its tests share.
#ifndef SEALPIPE_TESTS_E2E_TOOL_SUPPORT_H_
#define SEALPIPE_TESTS_E2E_TOOL_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/generous_wait.h"

namespace sealpipe::test::e2e {

struct ToolRun {
  std::optional<int> exit_code;
  std::string output;
  std::string errors;
};

// The tool beside the test program.
std::string ToolPath();

// Runs the tool to its end, with standard input from `input_file` when one is named. An exit
// code is there only when the tool ended within `limit`.
ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& input_file = "",
                std::chrono::milliseconds limit = kGenerousWait);

// The one line the tool prints for a failed operation.
std::string ErrorLine(const std::string& pipe, uint32_t error);

// A server in this process on sealpipe's own interface, which keeps texts whole (NULs too).
class RecordingServer {
 public:
  explicit RecordingServer(const std::string& pipe);
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  ~RecordingServer();
  uint32_t error() const { return error_; }

  // The messages so far, once there are `count` (fewer after the generous wait).
  std::vector<DeliveredMessage> WaitForMessages(size_t count);

 private:
  static void Deliver(void* context, uint8_t type, int32_t value, const char* text, size_t size);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<DeliveredMessage> messages_;
  sealpipe_server* server_ = nullptr;
  uint32_t error_;
};

// A file holding `bytes`, removed again with the object.
class InputFile {
 public:
  explicit InputFile(const std::string& bytes);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace sealpipe::test::e2e

#endif  // SEALPIPE_TESTS_E2E_TOOL_SUPPORT_H_
