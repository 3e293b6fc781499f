// Bad input at the public API: refused without sending anything, and reported the way every
// pipe that cannot be opened is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codec/message_limits.h"
#include "e2e/e2e_support.h"
#include "e2e/peer.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe::test::e2e {
namespace {

TEST(NullArguments, AreRefusedAndSendNothing) {
  const std::string pipe = UniquePipeName("null");
  ServerPeer server(pipe);
  ASSERT_TRUE(server.ready()) << server.failure();

  EXPECT_EQ(IPCClientSend(nullptr, 7, 1, "no pipe"), nullptr);
  EXPECT_EQ(IPCClientSend(pipe.c_str(), 7, 2, nullptr), nullptr);
  EXPECT_FALSE(StartIpcServer(nullptr, RecordingCallback(0)));
  ReleaseIPC(nullptr);

  // IPCClientSend returns only after the server has handled a request, so anything the calls
  // above had sent would be delivered before this one.
  ReleaseIPC(IPCClientSend(pipe.c_str(), 7, 3, "after"));
  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  ASSERT_FALSE(messages.empty()) << server.failure();
  EXPECT_EQ(messages[0].value, 3) << "a call with a null argument sent a message";
}

// A text that can never fit is refused before it is converted: nothing reaches the server, and
// the context-menu client says so as it says a failed write.
TEST(OversizedTexts, AreRefusedAndSendNothing) {
  const std::string pipe = UniquePipeName("oversized");
  ServerPeer server(pipe);
  ASSERT_TRUE(server.ready()) << server.failure();

  const std::string text(kMaxAnsiTextBytes + 1, 't');
  EXPECT_EQ(IPCClientSend(pipe.c_str(), 7, 1, text.c_str()), nullptr);
  const std::string units_too_many(kMaxPayloadUnits + 1, 'u');
  EXPECT_EQ(IPCClientSend(pipe.c_str(), 7, 2, units_too_many.c_str()), nullptr);
  StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  IPC::IPCContextMenusClient(WidePath(pipe))
      .ContextMenusCommand(3, std::wstring(kMaxPayloadUnits + 1, L'w'));
  const std::string printed = capture.Stop();
  EXPECT_EQ(printed, "WriteFile to pipe failed. GLE=87\n");

  ReleaseIPC(IPCClientSend(pipe.c_str(), 7, 4, "after"));
  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  ASSERT_FALSE(messages.empty()) << server.failure();
  EXPECT_EQ(messages[0].value, 4) << "an oversized text was sent";
}

class NotAPipePath : public testing::TestWithParam<std::string> {};

TEST_P(NotAPipePath, FailsLikeAPipeThatCannotBeOpened) {
  const std::string& name = GetParam();
  StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  char* reply = IPCClientSend(name.c_str(), 7, 1, "text");
  IPC::IPCContextMenusClient(WidePath(name)).ContextMenusCommand(1, L"text");
  const std::string printed = capture.Stop();

  EXPECT_EQ(reply, nullptr);
  ReleaseIPC(reply);
  EXPECT_EQ(CountOccurrences(printed, "Could not open pipe. GLE=123\n"), 2u) << printed;
  if (!name.empty()) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(name)))
        << "a file was created for a name that is not a pipe path";
  }
}

INSTANTIATE_TEST_SUITE_P(Names, NotAPipePath,
                         testing::Values("", "sealpipe-e2e-plain-name.txt",
                                         "C:\\sealpipe-e2e-file.txt", "\\\\.\\pipe\\",
                                         "\\\\.\\pipe\\..\\sealpipe-e2e-escape",
                                         "\\\\.\\pipe\\sealpipe/e2e"));

}  // namespace
}  // namespace sealpipe::test::e2e
