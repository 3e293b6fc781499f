// StartIpcServer and the listener loop: what the listener prints around each connection, how
// it ends when it cannot create an instance, and how a second start redirects it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/message_builder.h"
#include "support/raw_pipe_client.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe {
namespace {

constexpr char kExitPrefix[] = "InstanceThread exiting. ThreadID=";
constexpr char kConnectedLine[] = "Client connected, creating a processing thread.";

std::string AwaitingLine(const std::string& name) {
  return "Pipe Server: Main thread awaiting client connection on " + name;
}

bool IsHandlerLine(const std::string& line) { return line.rfind("InstanceThread", 0) == 0; }

TEST(Listener, PrintsItsLinesAroundOneConnection) {
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string name = test::UniquePipeName("lines");
  ASSERT_TRUE(StartIpcServer(name.c_str(), test::RecordingCallback(0)));
  ASSERT_EQ(test::SendAndClose(test::Ascii16(name), test::PackOwnMessage(7, 42, u"x")),
            platform::kErrorSuccess);
  ASSERT_TRUE(test::RecorderSlot(0).WaitForCount(1)) << capture.Text();

  // After the connection the listener announces its next wait and blocks in it: from then on
  // neither thread prints anything more.
  ASSERT_TRUE(capture.WaitFor(AwaitingLine(name) + "\n", 2)) << capture.Text();
  ASSERT_TRUE(capture.WaitFor(kExitPrefix)) << capture.Text();
  std::vector<std::string> listener_lines;
  std::vector<std::string> handler_lines;
  for (const std::string& line : test::CompleteLines(capture.Text())) {
    (IsHandlerLine(line) ? handler_lines : listener_lines).push_back(line);
  }
  EXPECT_EQ(listener_lines,
            (std::vector<std::string>{AwaitingLine(name), kConnectedLine, AwaitingLine(name)}));
  const uint32_t handler_thread = test::RecorderSlot(0).Messages()[0].thread_id;
  EXPECT_EQ(handler_lines,
            (std::vector<std::string>{kExitPrefix + std::to_string(handler_thread)}));
}

struct UnusableNameCase {
  const char* name;
  const char* pipe;
};

// Names the case in test listings instead of its backslashes.
void PrintTo(const UnusableNameCase& param, std::ostream* out) { *out << param.name; }

class ListenerWithUnusableName : public testing::TestWithParam<UnusableNameCase> {};

TEST_P(ListenerWithUnusableName, IsRefusedWithTheCreationFailure) {
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string pipe = GetParam().pipe;
  // The start tells the truth: nothing serves the name, so it says false, and why.
  ASSERT_FALSE(StartIpcServer(pipe.c_str(), test::RecordingCallback(0)));
  EXPECT_EQ(capture.Text(), AwaitingLine(pipe) + "\nCreateNamedPipe failed, GLE=123.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ListenerWithUnusableName,
    testing::Values(UnusableNameCase{"EmptyOwnName", "\\\\.\\pipe\\"},
                    UnusableNameCase{"Slash", "\\\\.\\pipe\\with/slash"},
                    UnusableNameCase{"DotDotComponent", "\\\\.\\pipe\\..\\escape"},
                    UnusableNameCase{"NotAPipePath", "not-a-pipe-path"}),
    [](const testing::TestParamInfo<UnusableNameCase>& info) { return info.param.name; });

TEST(StartIpcServer, RefusesANullName) {
  EXPECT_FALSE(StartIpcServer(nullptr, test::RecordingCallback(0)));
}

TEST(StartIpcServer, SecondStartRedirectsEveryListenerToTheNewestNameAndCallback) {
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string first = test::UniquePipeName("first");
  const std::string second = test::UniquePipeName("second");
  test::CallbackRecorder& first_calls = test::RecorderSlot(0);
  test::CallbackRecorder& second_calls = test::RecorderSlot(1);

  ASSERT_TRUE(StartIpcServer(first.c_str(), test::RecordingCallback(0)));
  ASSERT_EQ(test::SendAndClose(test::Ascii16(first), test::PackOwnMessage(1, 1, u"one")),
            platform::kErrorSuccess);
  ASSERT_TRUE(first_calls.WaitForCount(1)) << capture.Text();
  // The first listener has taken the first name for its next instance before the restart.
  ASSERT_TRUE(capture.WaitFor(AwaitingLine(first) + "\n", 2)) << capture.Text();

  ASSERT_TRUE(StartIpcServer(second.c_str(), test::RecordingCallback(1)));
  // The instance the first listener already waits on still takes one client, but delivers to
  // the newest callback; the listener then moves to the newest name.
  ASSERT_EQ(test::SendAndClose(test::Ascii16(first), test::PackOwnMessage(1, 2, u"two")),
            platform::kErrorSuccess);
  ASSERT_TRUE(second_calls.WaitForCount(1)) << capture.Text();
  ASSERT_TRUE(capture.WaitFor(AwaitingLine(second) + "\n", 2)) << capture.Text();

  // Only a listener that switched names prints a second wait on the second name: the new
  // listener has had no connection yet.
  ASSERT_EQ(test::SendAndClose(test::Ascii16(second), test::PackOwnMessage(1, 3, u"three")),
            platform::kErrorSuccess);
  ASSERT_TRUE(second_calls.WaitForCount(2)) << capture.Text();

  EXPECT_EQ(first_calls.Count(), 1u);
  std::vector<int32_t> values;
  for (const test::DeliveredMessage& message : second_calls.Messages()) {
    values.push_back(message.value);
  }
  EXPECT_EQ(values, (std::vector<int32_t>{2, 3}));
}

}  // namespace
}  // namespace sealpipe
