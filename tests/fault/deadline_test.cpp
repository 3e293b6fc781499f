// Deadlines on both ends: a connection that does not deliver its request in time is closed, so
// idle and slow-loris clients cost a server a bounded time; a client whose server never takes
// or answers its message gives up after the reply time-out instead of waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"
#include "fault/fault_peer.h"
#include "state/settings.h"
#include "support/child_process.h"

namespace sealpipe::test::fault {
namespace {

using Clock = std::chrono::steady_clock;

class DeadlineTest : public FaultTest {};

TEST_F(DeadlineTest, IdleAndSlowLorisClientsAreClosedAtTheRequestDeadline) {
  StartServer();
  // One client that never writes, and one that sends a byte now and then, never finishing.
  platform::PipeHandle idle;
  ASSERT_EQ(OpenWhenServed(name16_, &idle), platform::kErrorSuccess);
  platform::PipeHandle loris;
  ASSERT_EQ(OpenWhenServed(name16_, &loris), platform::kErrorSuccess);
  const std::vector<uint8_t> message = PackOwnMessage(7, 42, u"one byte at a time");
  std::atomic<bool> loris_cut{false};
  std::thread trickle([&] {
    for (size_t sent = 0; sent < message.size() && !loris_cut; ++sent) {
      uint32_t written = 0;
      if (platform::WritePipe(loris, &message[sent], 1, &written) != platform::kErrorSuccess) {
        loris_cut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  // Others are served all the while.
  for (uint32_t value = 0; value < 5; ++value) {
    ASSERT_EQ(SendAndClose(name16_, PackOwnMessage(3, value, u"meanwhile")),
              platform::kErrorSuccess);
  }
  ASSERT_TRUE(recorder().WaitForCount(5)) << capture_.Text();

  ASSERT_TRUE(capture_.WaitFor("InstanceThread ReadFile failed, GLE=1460.\n", 2,
                               std::chrono::milliseconds(kRequestTimeoutMs) + kGenerousWait))
      << capture_.Text();
  // What the slow client had sent is a message cut short: a failed check of its type.
  ASSERT_TRUE(recorder().WaitForCount(6)) << capture_.Text();
  EXPECT_EQ(recorder().Messages().back(), FailedCheck(7));
  // The server ended both connections: the idle client's next read finds them closed.
  uint8_t byte = 0;
  uint32_t read = 0;
  EXPECT_TRUE(IsPeerGone(platform::ReadPipe(idle, &byte, 1, &read, 10000)));
  loris_cut = true;
  trickle.join();
  ExpectStillServing();
}

TEST_F(DeadlineTest, CompatibleCallsGiveUpAfterTheReplyTimeOut) {
  // A server that reads the request and then neither answers nor closes: a stopped process.
  const std::string silent = UniquePipeName("silent");
  ChildProcess server(OwnExecutablePath(), {kFaultPeerFlag, "serve-silent", silent});
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.WaitForLineStartingWith("ready")) << server.OutputText();
  // A server that never takes anything: a command larger than the pipe buffers cannot be
  // written.
  platform::PipeHandle never_served;
  ASSERT_EQ(platform::CreatePipeInstance(name16_, &never_served), platform::kErrorSuccess);

  const Clock::time_point start = Clock::now();
  char* reply = reinterpret_cast<char*>(1);
  std::thread request([&] { reply = IPCClientSend(silent.c_str(), 7, 42, "anyone?"); });
  IPC::IPCContextMenusClient(std::wstring(name_.begin(), name_.end()))
      .ContextMenusCommand(5, std::wstring(4 * 1024 * 1024, L'c'));
  request.join();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

  EXPECT_EQ(reply, nullptr);
  EXPECT_TRUE(capture_.WaitFor("WriteFile to pipe failed. GLE=1460\n")) << capture_.Text();
  // Not before the time-out: a time-out that fires early would cut off slow but sound peers.
  EXPECT_GE(waited.count(), static_cast<long long>(kReplyTimeoutMs) - 1);
  RecordProperty("waited_ms", std::to_string(waited.count()));
}

}  // namespace
}  // namespace sealpipe::test::fault
