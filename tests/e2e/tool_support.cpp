/*
 * Runs the tool as a child process and collects its exit code and streams, and gives tests an
 * in-process server and a temporary input file. The server's callback appends messages under a
 * mutex and wakes the waiting test. Both fixtures release what they hold in their destructors.
 */
#include <gtest/gtest.h>

#if defined(SEALPIPE_TOOL_RELATIVE_PATH)

#include "e2e/tool_support.h"

#include <atomic>
#include <fstream>
#include <system_error>

#include "support/child_process.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test::e2e {

std::string ToolPath() { return BesideOwnExecutable(SEALPIPE_TOOL_RELATIVE_PATH); }

ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& input_file,
                std::chrono::milliseconds limit) {
  ChildProcess tool(ToolPath(), arguments, ChildErrors::kCaptured, input_file);
  ToolRun run;
  if (!tool.started()) {
    // The exit code stays empty here, so a failed start differs from every real exit status.
    run.errors = tool.start_error();
    return run;
  }
  run.exit_code = tool.WaitForExit(limit);
  run.output = tool.OutputText();
  run.errors = tool.ErrorText();
  return run;
}

std::string ErrorLine(const std::string& pipe, uint32_t error) {
  return "sealpipe: " + pipe + ": " + sealpipe_error_text(error) + " (error " +
         std::to_string(error) + ")\n";
}

// error_ is declared last, so the mutex, the list and server_'s null default are set before the
// start call can write server_ or deliver a message.
RecordingServer::RecordingServer(const std::string& pipe)
    : error_(sealpipe_server_start(pipe.c_str(), &RecordingServer::Deliver, this, &server_)) {}

RecordingServer::~RecordingServer() { sealpipe_server_stop(server_); }

std::vector<DeliveredMessage> RecordingServer::WaitForMessages(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait releases the mutex, letting Deliver append; on time-out the shorter list is returned.
  arrived_.wait_for(lock, kGenerousWait, [&] { return messages_.size() >= count; });
  return messages_;
}

void RecordingServer::Deliver(void* context, uint8_t type, int32_t value, const char* text,
                              size_t size) {
  auto* self = static_cast<RecordingServer*>(context);
  std::lock_guard<std::mutex> guard(self->mutex_);
  // Building from the length keeps text after a NUL.
  self->messages_.push_back(Message(type, value, std::string(text, size)));
  self->arrived_.notify_all();
}

InputFile::InputFile(const std::string& bytes) {
  static std::atomic<int> counter{0};
  // The unique pipe name without its "\\.\pipe\" makes a file name of this process alone.
  path_ = std::filesystem::temp_directory_path() /
          ("sealpipe-tool-input-" + UniquePipeName(std::to_string(counter++)).substr(9));
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // a child opens the file.
  std::ofstream(path_, std::ios::binary) << bytes;
}

InputFile::~InputFile() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing out of the destructor.
  std::filesystem::remove(path_, ignored);
}

}  // namespace sealpipe::test::e2e

#endif  // SEALPIPE_TOOL_RELATIVE_PATH
