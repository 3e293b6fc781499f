// What reaches a running server's callback when a message was damaged on its way, and when the
// account's key changed under the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/isolated_user_directories.h"
#include "support/message_builder.h"
#include "support/pipe_readiness.h"
#include "support/raw_pipe_client.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"

#if !defined(_WIN32)
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace sealpipe {
namespace {

using test::DeliveredMessage;
using test::Message;

// One flipped bit in the sealed payload (its last byte, which Wine's DPAPI checks too) is a
// failed check for the callback, whatever the value: neither the text nor the value that came
// with it can be trusted.
TEST(DamagedMessage, PayloadWithOneFlippedBitArrivesAsAFailedCheck) {
  test::IsolatedUserDirectories directories;
  ASSERT_TRUE(directories.ok()) << directories.error();
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string name = test::UniquePipeName("damaged");
  const std::u16string name16 = test::Ascii16(name);
  ASSERT_TRUE(StartIpcServer(name.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(name16)) << capture.Text();

  for (const uint32_t value : {5u, 120u}) {
    std::vector<uint8_t> bytes = test::PackOwnMessage(6, value, u"flipped on the way");
    bytes.back() ^= 0x01;
    ASSERT_EQ(test::SendAndClose(name16, bytes), platform::kErrorSuccess);
  }
  // And undamaged, so that the failures above are the flipped bit's.
  ASSERT_EQ(test::SendAndClose(name16, test::PackOwnMessage(6, 5, u"intact")),
            platform::kErrorSuccess);
  ASSERT_TRUE(test::RecorderSlot(0).WaitForCount(3)) << capture.Text();
  std::vector<DeliveredMessage> delivered = test::RecorderSlot(0).Messages();
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), Message(6, -1, "")), 2);
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), Message(6, 5, "intact")), 1);
}

#if !defined(_WIN32)

// The key file deleted while a server runs: the next process that sends finds no key and makes
// a new one. The server follows it at the first message that does not open under the key it
// holds, and from then on seals its own messages under it too.
TEST(KeyChange, RunningServerFollowsTheKeyTheNextSenderMakes) {
  test::IsolatedUserDirectories directories;
  ASSERT_TRUE(directories.ok()) << directories.error();
  const std::string name = test::UniquePipeName("key-change");
  const std::u16string name16 = test::Ascii16(name);

  // The later sender is forked now, before this process seals anything or starts a thread, so
  // that it loads (or makes) a key of its own when it sends. It waits for the gate to close.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) {
    close(gate[1]);
    char ignored;
    while (read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ReleaseIPC(IPCClientSend(name.c_str(), 7, 43, "from a sender with the new key"));
    _exit(0);
  }
  close(gate[0]);

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE(StartIpcServer(name.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(name16)) << capture.Text();
  ReleaseIPC(IPCClientSend(name.c_str(), 7, 42, "under the first key"));
  ASSERT_TRUE(test::RecorderSlot(0).WaitForCount(1)) << capture.Text();

  const std::string key_path = directories.data_home() + "/sealpipe/seal.key";
  ASSERT_EQ(unlink(key_path.c_str()), 0);
  close(gate[1]);
  int status = 0;
  while (waitpid(sender, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(access(key_path.c_str(), F_OK), 0) << "the sender made no new key";
  ASSERT_TRUE(test::RecorderSlot(0).WaitForCount(2)) << capture.Text();

  ReleaseIPC(IPCClientSend(name.c_str(), 7, 44, "from the server's own process"));
  ASSERT_TRUE(test::RecorderSlot(0).WaitForCount(3)) << capture.Text();
  EXPECT_EQ(test::RecorderSlot(0).Messages(),
            (std::vector<DeliveredMessage>{Message(7, 42, "under the first key"),
                                           Message(7, 43, "from a sender with the new key"),
                                           Message(7, 44, "from the server's own process")}));
}

#endif  // !_WIN32

}  // namespace
}  // namespace sealpipe
