// The server under the faults and floods that used to stop it for good: a descriptor limit,
// threads that cannot start, slow callbacks under a flood of commands, a stdout nobody reads,
// and requests that declare more than anyone should buffer. Each test shows the server alive
// afterwards and every message accepted delivered exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#endif

#include "fault/fault_fixture.h"
#include "fault/fault_peer.h"
#include "server/pipe_server.h"
#include "state/settings.h"
#include "support/child_process.h"
#include "support/text_lines.h"

namespace sealpipe::test::fault {
namespace {

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::vector<std::string> PeerArguments(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kFaultPeerFlag);
  return rest;
}

// The values of every message a recorder got, and whether any came twice.
std::set<int32_t> DistinctValues(const std::vector<DeliveredMessage>& messages, bool* repeated) {
  std::set<int32_t> values;
  *repeated = false;
  for (const DeliveredMessage& message : messages) {
    *repeated = !values.insert(message.value).second || *repeated;
  }
  return values;
}

// Sends `count` context-menu commands numbered from `first` from `threads` threads at once.
void SendCommands(const std::string& name, uint32_t first, uint32_t count, int threads) {
  std::atomic<uint32_t> next{first};
  std::vector<std::thread> senders;
  for (int thread = 0; thread < threads; ++thread) {
    senders.emplace_back([&] {
      IPC::IPCContextMenusClient client(Wide(name));
      for (uint32_t value = next++; value < first + count; value = next++) {
        client.ContextMenusCommand(value, L"flood");
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
}

class ServerLoadTest : public FaultTest {};

#if !defined(_WIN32)
TEST_F(ServerLoadTest, ADescriptorLimitAndAThousandIdleConnectionsDoNotStopTheServer) {
  ChildProcess server(OwnExecutablePath(), PeerArguments({"serve-counting", name_, "256"}));
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.WaitForLineStartingWith("ready")) << server.OutputText();
  ChildProcess holder(OwnExecutablePath(), PeerArguments({"hold-idle", name_, "1000"}));
  ASSERT_TRUE(holder.started()) << holder.start_error();
  const std::optional<std::string> holding = holder.WaitForLineStartingWith("holding");
  ASSERT_TRUE(holding) << holder.OutputText();

  // Legitimate traffic while the idle connections are held, and after they are gone.
  constexpr uint32_t kDuring = 200;
  constexpr uint32_t kAfter = 100;
  SendCommands(name_, 0, kDuring, 8);
  holder.Kill();
  SendCommands(name_, kDuring, kAfter, 4);

  const std::vector<std::string> delivered =
      server.WaitForLinesStartingWith("delivered 6 ", kDuring + kAfter);
  std::set<std::string> distinct(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered.size(), kDuring + kAfter) << *holding;
  EXPECT_EQ(distinct.size(), delivered.size());
  EXPECT_EQ(CountOccurrences(server.OutputText(), "CreateThread failed"), 0u);
}
#endif

TEST_F(ServerLoadTest, ThreadsThatCannotStartLeaveEveryConnectionServed) {
  StartServer();
  FailThreadStartsForTesting(1 << 20);
  constexpr uint32_t kMessages = 40;
  SendCommands(name_, 0, kMessages, 4);
  ASSERT_TRUE(recorder().WaitForCount(kMessages)) << capture_.Text();
  FailThreadStartsForTesting(0);
  bool repeated = false;
  EXPECT_EQ(DistinctValues(recorder().Messages(), &repeated).size(), kMessages);
  EXPECT_FALSE(repeated);
  // Said, and survived.
  EXPECT_GT(CountOccurrences(capture_.Text(), "CreateThread failed, GLE=8.\n"), 0u);
  SendCommands(name_, kMessages, 20, 4);
  EXPECT_TRUE(recorder().WaitForCount(kMessages + 20)) << capture_.Text();
}

// A callback that takes its time, as a host's slow handler does.
void RecordSlowly(uint8_t type, int32_t value, const char* text) {
  RecorderSlot(0).Record(type, value, text);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST_F(ServerLoadTest, SlowCallbacksUnderElevenHundredCommandsLoseNone) {
  ASSERT_TRUE(StartIpcServer(name_.c_str(), RecordSlowly));
  constexpr uint32_t kCommands = 1100;
  SendCommands(name_, 0, kCommands, 64);
  ASSERT_TRUE(recorder().WaitForCount(kCommands, std::chrono::seconds(60)))
      << recorder().Count() << " of " << kCommands;
  bool repeated = false;
  EXPECT_EQ(DistinctValues(recorder().Messages(), &repeated).size(), kCommands);
  EXPECT_FALSE(repeated);
  EXPECT_EQ(CountOccurrences(capture_.Text(), "Could not open pipe"), 0u);
}

#if !defined(_WIN32)
TEST_F(ServerLoadTest, AStdoutThatNobodyReadsStallsNoServerThread) {
  int undrained[2];
  ASSERT_EQ(pipe(undrained), 0);
  const int captured = dup(STDOUT_FILENO);
  std::fflush(stdout);
  ASSERT_EQ(dup2(undrained[1], STDOUT_FILENO), STDOUT_FILENO);
  StartServer();

  constexpr uint32_t kCommands = 3000;
  SendCommands(name_, 0, kCommands, 16);
  const bool all_delivered = recorder().WaitForCount(kCommands, std::chrono::seconds(60));

  // Now let the stream move: what was dropped is said once it drains.
  std::string drained;
  std::thread reader([&] {
    char block[65536];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    fcntl(undrained[0], F_SETFL, O_NONBLOCK);
    while (drained.find("console lines were dropped") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      const ssize_t got = read(undrained[0], block, sizeof(block));
      if (got > 0) {
        drained.append(block, static_cast<size_t>(got));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  reader.join();
  std::fflush(stdout);
  dup2(captured, STDOUT_FILENO);
  close(captured);

  ASSERT_TRUE(all_delivered) << recorder().Count() << " of " << kCommands;
  bool repeated = false;
  EXPECT_EQ(DistinctValues(recorder().Messages(), &repeated).size(), kCommands);
  EXPECT_FALSE(repeated);
  EXPECT_NE(drained.find("console lines were dropped while standard output was not read"),
            std::string::npos);
}
#endif

size_t PeakMemoryBytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return counters.PeakWorkingSetSize;
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
#endif
}

TEST_F(ServerLoadTest, DeclaredLengthsAboveTheLimitAreRefusedBeforeAnythingIsBuffered) {
  StartServer();
  const size_t peak_before = PeakMemoryBytes();
  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (int peer = 0; peer < kPeers; ++peer) {
    peers.push_back(std::make_unique<ChildProcess>(OwnExecutablePath(),
                                                   PeerArguments({"write-endless", name_})));
    ASSERT_TRUE(peers.back()->started()) << peers.back()->start_error();
  }
  ASSERT_TRUE(recorder().WaitForCount(kPeers)) << capture_.Text();
  for (const DeliveredMessage& message : recorder().Messages()) {
    EXPECT_EQ(message, FailedCheck(kPeerMessageType));
  }
  // Each writer learns at once that its message was refused: its pipe breaks.
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitForExit().has_value()) << peer->OutputText();
  EXPECT_LT(PeakMemoryBytes(), peak_before + 64 * 1024 * 1024);

  // Nor does the library send what the server would refuse.
  const std::string too_long(kMaxMessageBytes / 2 + 1, 'x');
  EXPECT_EQ(IPCClientSend(name_.c_str(), 7, 1, too_long.c_str()), nullptr);
  IPC::IPCContextMenusClient(Wide(name_)).ContextMenusCommand(1, Wide(too_long));
  EXPECT_TRUE(capture_.WaitFor("WriteFile to pipe failed. GLE=87\n")) << capture_.Text();
  ExpectStillServing();
  EXPECT_EQ(recorder().Count(), static_cast<size_t>(kPeers) + 1);
}

}  // namespace
}  // namespace sealpipe::test::fault
