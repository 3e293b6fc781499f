// StartIpcServer tells the truth: it returns once the name is served, refuses names it cannot
// serve, and a failing later call leaves the running server exactly as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault/fault_fixture.h"
#include "fault/fault_peer.h"
#include "support/child_process.h"

namespace sealpipe::test::fault {
namespace {

class ServerStartTest : public FaultTest {};

TEST_F(ServerStartTest, AMessageSentRightAfterTheStartIsDelivered) {
  constexpr int kStarts = 100;
  for (int start = 0; start < kStarts; ++start) {
    const std::string name = UniquePipeName("ready");
    ASSERT_TRUE(StartIpcServer(name.c_str(), RecordingCallback(0)));
    // One open, no retry and no wait: the name must already be served.
    platform::PipeHandle client;
    ASSERT_EQ(platform::OpenPipe(Ascii16(name), &client), platform::kErrorSuccess)
        << "start " << start;
    ASSERT_EQ(WriteInPieces(client, PackOwnMessage(4, static_cast<uint32_t>(start), u"first")),
              platform::kErrorSuccess);
    client.Close();
    ASSERT_TRUE(recorder().WaitForCount(static_cast<size_t>(start) + 1)) << capture_.Text();
  }
  EXPECT_EQ(recorder().Messages().back(), Message(4, kStarts - 1, "first"));
}

TEST_F(ServerStartTest, NamesThatCannotBeServedAreRefusedAndTheRunningServerStaysAsItWas) {
  StartServer();
  // A name another live process serves.
  const std::string taken = UniquePipeName("taken");
  ChildProcess other(OwnExecutablePath(), {kFaultPeerFlag, "serve-silent", taken});
  ASSERT_TRUE(other.started()) << other.start_error();
  ASSERT_TRUE(other.WaitForLineStartingWith("ready")) << other.OutputText();

  struct Refusal {
    std::string name;
    const char* line;
  };
  std::vector<Refusal> refusals = {
    {"not-a-pipe", "CreateNamedPipe failed, GLE=123.\n"},
    {"\\\\.\\pipe\\", "CreateNamedPipe failed, GLE=123.\n"},
    {"\\\\.\\pipe\\a/b", "CreateNamedPipe failed, GLE=123.\n"},
    {taken, "CreateNamedPipe failed, GLE=5.\n"},
#if !defined(_WIN32)
    // Not UTF-8: it could only become another name.
    {"\\\\.\\pipe\\bad\xff", "CreateNamedPipe failed, GLE=123.\n"},
#endif
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_FALSE(StartIpcServer(refusal.name.c_str(), RecordingCallback(1))) << refusal.name;
    EXPECT_TRUE(capture_.WaitFor(refusal.line)) << capture_.Text();
  }
  // The first name and the first callback are still the ones served.
  ASSERT_EQ(SendAndClose(name16_, PackOwnMessage(3, 2024, u"still serving")),
            platform::kErrorSuccess);
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  EXPECT_EQ(recorder().Messages().back(), Message(3, 2024, "still serving"));
  EXPECT_EQ(RecorderSlot(1).Count(), 0u);
}

}  // namespace
}  // namespace sealpipe::test::fault
