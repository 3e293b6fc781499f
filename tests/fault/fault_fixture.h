// What every fault test starts from: its console captured (and printed on stderr when the test
// fails), its own pipe and key directories on Linux, and the library's server on a fresh pipe
// with a recording callback.
#ifndef SEALPIPE_TESTS_FAULT_FAULT_FIXTURE_H_
#define SEALPIPE_TESTS_FAULT_FAULT_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/isolated_user_directories.h"
#include "support/message_builder.h"
#include "support/raw_pipe_client.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe::test::fault {

constexpr char kHandlerExitPrefix[] = "InstanceThread exiting. ThreadID=";

// Lines that mean the listener has stopped serving.
constexpr const char* kListenerEndings[] = {"CreateNamedPipe failed", "CreateThread failed"};

inline DeliveredMessage Message(uint8_t type, int32_t value, std::string text) {
  DeliveredMessage message;
  message.type = type;
  message.value = value;
  message.text = std::move(text);
  return message;
}

inline DeliveredMessage FailedCheck(uint8_t type) { return Message(type, -1, ""); }

class FaultTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directories_.ok()) << directories_.error();
    ASSERT_TRUE(capture_.ok());
    name_ = UniquePipeName("fault");
    name16_ = Ascii16(name_);
  }

  void StartServer() { ASSERT_TRUE(StartIpcServer(name_.c_str(), RecordingCallback(0))); }

  static CallbackRecorder& recorder() { return RecorderSlot(0); }

  // A handler prints its exit line after it has delivered and closed; once `count` are there,
  // those connections have had every effect they will have.
  void WaitForHandlersToExit(size_t count) {
    ASSERT_TRUE(capture_.WaitFor(kHandlerExitPrefix, count)) << capture_.Text();
  }

  // Proof that the server still serves: one ordinary request, sent after whatever the test did,
  // arrives as sent.
  void ExpectStillServing() {
    const size_t before = recorder().Count();
    ASSERT_EQ(SendAndClose(name16_, PackOwnMessage(3, 2024, u"still serving")),
              platform::kErrorSuccess);
    ASSERT_TRUE(recorder().WaitForCount(before + 1)) << capture_.Text();
    EXPECT_EQ(recorder().Messages().back(), Message(3, 2024, "still serving"));
    const std::string output = capture_.Text();
    for (const char* ending : kListenerEndings) {
      EXPECT_EQ(CountOccurrences(output, ending), 0u) << output;
    }
  }

  // First: the environment must name the private directories before anything opens a pipe or
  // seals, and peers started later inherit it.
  IsolatedUserDirectories directories_;
  StdoutCapture capture_;
  std::string name_;
  std::u16string name16_;
};

}  // namespace sealpipe::test::fault

#endif  // SEALPIPE_TESTS_FAULT_FAULT_FIXTURE_H_
