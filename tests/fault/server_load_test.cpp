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
#include <fcntl.h>
#include <io.h>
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

// Standard output replaced by a pipe whose reading end the test holds and does not read.
class UndrainedStdout {
 public:
  UndrainedStdout() {
    std::fflush(stdout);
#if defined(_WIN32)
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ok_ = CreatePipe(&read_end, &write_end, nullptr, 4096) != 0;
    if (!ok_) return;
    read_end_ = read_end;
    saved_handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
    saved_fd_ = _dup(1);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
    // The standard handle is descriptor 1's own copy of the write end: `fd`, and the handle it
    // owns, are closed below, and a closed handle's number can come back as anything.
    ok_ = fd >= 0 && _dup2(fd, 1) == 0 &&
          SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1))) != 0;
    if (fd >= 0) _close(fd);
#else
    int ends[2];
    ok_ = pipe(ends) == 0;
    if (!ok_) return;
    read_end_ = ends[0];
    saved_fd_ = dup(STDOUT_FILENO);
    ok_ = dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
    close(ends[1]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
#endif
  }
  ~UndrainedStdout() {
    std::fflush(stdout);
#if defined(_WIN32)
    _dup2(saved_fd_, 1);
    _close(saved_fd_);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_handle_);
#else
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
#endif
  }
  bool ok() const { return ok_; }

  // Lets the stream move until `needle` came through or `timeout` ran out; what came through.
  std::string DrainUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    std::string drained;
    char block[65536];
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (drained.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
#if defined(_WIN32)
      DWORD available = 0;
      DWORD got = 0;
      if (PeekNamedPipe(read_end_, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
          ReadFile(read_end_, block, sizeof(block) < available ? sizeof(block) : available, &got,
                   nullptr) &&
          got > 0) {
        drained.append(block, got);
        continue;
      }
#else
      const ssize_t got = read(read_end_, block, sizeof(block));
      if (got > 0) {
        drained.append(block, static_cast<size_t>(got));
        continue;
      }
#endif
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return drained;
  }

 private:
  bool ok_ = false;
  int saved_fd_ = -1;
#if defined(_WIN32)
  HANDLE read_end_ = nullptr;
  HANDLE saved_handle_ = nullptr;
#else
  int read_end_ = -1;
#endif
};

TEST_F(ServerLoadTest, AStdoutThatNobodyReadsStallsNoServerThread) {
  constexpr uint32_t kCommands = 3000;
  bool all_delivered = false;
  std::string drained;
  {
    UndrainedStdout undrained;
    ASSERT_TRUE(undrained.ok());
    StartServer();
    SendCommands(name_, 0, kCommands, 16);
    all_delivered = recorder().WaitForCount(kCommands, std::chrono::seconds(60));
    // Now let the stream move: what was dropped is said once it drains.
    drained = undrained.DrainUntil("console lines were dropped", std::chrono::seconds(30));
  }
  ASSERT_TRUE(all_delivered) << recorder().Count() << " of " << kCommands;
  bool repeated = false;
  EXPECT_EQ(DistinctValues(recorder().Messages(), &repeated).size(), kCommands);
  EXPECT_FALSE(repeated);
  EXPECT_NE(drained.find("console lines were dropped while standard output was not read"),
            std::string::npos);
}

TEST_F(ServerLoadTest, IdleConnectionsAboveTheHandlerLimitKeepNoClientOut) {
  StartServer();
  // More idle clients than the server has handlers: each takes one until it is shed.
  std::vector<platform::PipeHandle> idle;
  for (uint32_t attempt = 0; attempt < kMaxHandlers + 44; ++attempt) {
    platform::PipeHandle client;
    // On Windows a client needs a waiting instance, which the server makes as it goes.
    uint32_t opened = platform::OpenPipe(name16_, &client);
    if (opened == platform::kErrorPipeBusy &&
        platform::WaitForPipe(name16_, 2000) == platform::kErrorSuccess) {
      opened = platform::OpenPipe(name16_, &client);
    }
    if (opened != platform::kErrorSuccess) break;
    idle.push_back(std::move(client));
  }
  EXPECT_GE(idle.size(), static_cast<size_t>(kMaxHandlers) / 2);
  constexpr uint32_t kCommands = 60;
  SendCommands(name_, 0, kCommands, 6);
  ASSERT_TRUE(recorder().WaitForCount(kCommands)) << recorder().Count() << " of " << kCommands;
  bool repeated = false;
  EXPECT_EQ(DistinctValues(recorder().Messages(), &repeated).size(), kCommands);
  EXPECT_FALSE(repeated);
  idle.clear();
  ExpectStillServing();
}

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

namespace sealpipe::test::fault {
namespace {

struct HandledValues {
  std::mutex mutex;
  std::multiset<int32_t> values;
  static void Handler(void* context, uint8_t, int32_t value, const char*, size_t) {
    auto* handled = static_cast<HandledValues*>(context);
    std::lock_guard<std::mutex> guard(handled->mutex);
    handled->values.insert(value);
  }
};

// One process of the account floods the server with connections that never speak, opening a new
// one for each the server ends. Its idle connections are the ones that make room, and its new
// ones are turned away while every handler is taken, so another process's sends get through.
TEST_F(FaultTest, AnIdleFloodFromOneProcessLeavesOtherProcessesServed) {
  HandledValues handled;
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name_.c_str(), HandledValues::Handler, &handled, &server), 0u);
  ChildProcess flooder(OwnExecutablePath(), PeerArguments({"flood-idle", name_, "1500"}));
  ASSERT_TRUE(flooder.started()) << flooder.start_error();
  ASSERT_TRUE(flooder.WaitForLineStartingWith("flooding")) << flooder.OutputText();

  constexpr uint32_t kSends = 20;
  std::vector<uint32_t> results;
  for (uint32_t value = 0; value < kSends; ++value) {
    results.push_back(sealpipe_send(name_.c_str(), 6, value, "legit", 5, 10000, nullptr));
  }
  flooder.Kill();
  sealpipe_server_stop(server);
  for (uint32_t value = 0; value < kSends; ++value) {
    EXPECT_EQ(results[value], 0u) << "send " << value;
    EXPECT_EQ(handled.values.count(static_cast<int32_t>(value)), 1u) << "send " << value;
  }
}

}  // namespace
}  // namespace sealpipe::test::fault
