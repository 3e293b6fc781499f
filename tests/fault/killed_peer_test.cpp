// A peer process that dies at the worst moment, killed outright (SIGKILL, TerminateProcess)
// with no chance to close anything itself: a client in the middle of its message, or a server
// that has taken a request and will never answer it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"
#include "fault/fault_peer.h"
#include "state/settings.h"
#include "support/child_process.h"

namespace sealpipe::test::fault {
namespace {

std::unique_ptr<ChildProcess> StartPeer(const char* mode, const std::string& pipe) {
  return std::make_unique<ChildProcess>(OwnExecutablePath(),
                                        std::vector<std::string>{kFaultPeerFlag, mode, pipe});
}

struct PeerModeCase {
  const char* name;
  const char* mode;
};

// Names the case in test listings.
void PrintTo(const PeerModeCase& param, std::ostream* out) { *out << param.name; }

std::string CaseName(const testing::TestParamInfo<PeerModeCase>& info) { return info.param.name; }

// ---------------------------------------------------------------------------------------------
// A client killed while writing

class KilledWriterTest : public FaultTest, public testing::WithParamInterface<PeerModeCase> {};

TEST_P(KilledWriterTest, DeliversAtMostAFailedCheckAndKeepsServing) {
  StartServer();
  const std::unique_ptr<ChildProcess> writer = StartPeer(GetParam().mode, name_);
  ASSERT_TRUE(writer->started()) << writer->start_error();
  // A writer whose header declares more than the server takes may find its connection closed
  // before its first piece is through: the server has refused it, which is just as far.
  ASSERT_TRUE(writer->WaitForLine([](const std::string& line) {
    return line.rfind("wrote ", 0) == 0 || line.rfind("error write ", 0) == 0;
  })) << writer->OutputText()
      << writer->ErrorText() << capture_.Text();
  writer->Kill();

  // Whatever had arrived when the writer died is all the server will ever get of it: the rest
  // of the declared length is lost with the process.
  WaitForHandlersToExit(1);
  const std::vector<DeliveredMessage> delivered = recorder().Messages();
  ASSERT_LE(delivered.size(), 1u);
  if (!delivered.empty()) {
    EXPECT_EQ(delivered[0], FailedCheck(kPeerMessageType));
  }
  ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Writers, KilledWriterTest,
                         testing::Values(PeerModeCase{"AfterHalfAMessage", "write-part"},
                                         PeerModeCase{"WhileStillStreaming", "write-endless"}),
                         CaseName);

// ---------------------------------------------------------------------------------------------
// A server killed while its client waits for the reply

// IPCClientSend on a thread of its own, so that a call that never returns fails the test instead
// of hanging it. The thread is detached: when the call does hang, it keeps the shared state.
class PendingSend {
 public:
  PendingSend(const std::string& pipe, uint8_t type, uint32_t value, const std::string& payload)
      : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_, pipe, type, value, payload] {
      char* reply = IPCClientSend(pipe.c_str(), type, value, payload.c_str());
      {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->reply = reply;
        shared->returned = true;
      }
      shared->changed.notify_all();
    }).detach();
  }
  PendingSend(const PendingSend&) = delete;
  PendingSend& operator=(const PendingSend&) = delete;
  ~PendingSend() {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    ReleaseIPC(shared_->reply);
    shared_->reply = nullptr;
  }

  // Whether the call returned within the generous wait.
  bool WaitForReturn() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, kGenerousWait, [this] { return shared_->returned; });
  }

  bool returned() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->returned;
  }

  // Whether the call gave a reply rather than null. Meaningful once it has returned.
  bool has_reply() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->reply != nullptr;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    char* reply = nullptr;
  };
  std::shared_ptr<Shared> shared_;
};

class KilledServerTest : public FaultTest, public testing::WithParamInterface<PeerModeCase> {};

TEST_P(KilledServerTest, IPCClientSendReturnsNullPromptly) {
  const std::unique_ptr<ChildProcess> server = StartPeer(GetParam().mode, name_);
  ASSERT_TRUE(server->started()) << server->start_error();
  ASSERT_TRUE(server->WaitForLineStartingWith("ready")) << server->OutputText();

  PendingSend send(name_, 7, 42, "waits for a reply");
  // The request has been read whole: from here on the client can only be waiting for the reply.
  ASSERT_TRUE(server->WaitForLineStartingWith("read ")) << server->OutputText();
  // Nothing has ended the exchange yet, so the call must still be waiting: what ends it below is
  // the kill.
  EXPECT_FALSE(send.returned());
  server->Kill();

  ASSERT_TRUE(send.WaitForReturn()) << "IPCClientSend still waits after its server died";
  EXPECT_FALSE(send.has_reply());
}

INSTANTIATE_TEST_SUITE_P(Servers, KilledServerTest,
                         testing::Values(PeerModeCase{"BeforeReplying", "serve-silent"},
                                         PeerModeCase{"HalfwayThroughTheReply", "serve-half"}),
                         CaseName);

}  // namespace
}  // namespace sealpipe::test::fault

namespace sealpipe::test::fault {
namespace {

// A server killed with every handler taken and senders queued behind them: no send may report
// success for a message no handler took. Every handler has said so before the kill, and no
// connection can be between its read and its handler then, since none is free to take one.
TEST_F(FaultTest, AKilledOwnServerLeavesNoSuccessForAMessageNoHandlerTook) {
  const std::unique_ptr<ChildProcess> server = StartPeer("serve-own-slowly", name_);
  ASSERT_TRUE(server->started()) << server->start_error();
  ASSERT_TRUE(server->WaitForLineStartingWith("ready")) << server->OutputText();

  constexpr size_t kQueued = 44;
  const size_t senders_count = kMaxHandlers + kQueued;
  std::vector<uint32_t> results(senders_count, 0xFFFFFFFFu);
  std::vector<std::thread> senders;
  for (size_t sender = 0; sender < senders_count; ++sender) {
    senders.emplace_back([&, sender] {
      const std::string text = "queued";
      results[sender] = sealpipe_send(name_.c_str(), 5, static_cast<uint32_t>(sender), text.data(),
                                      text.size(), 60000, nullptr);
    });
  }
  ASSERT_EQ(server->WaitForLinesStartingWith("handling ", kMaxHandlers).size(), kMaxHandlers)
      << server->OutputText();
  server->Kill();
  for (std::thread& sender : senders) sender.join();

  const std::string output = server->OutputText();
  size_t failed = 0;
  for (size_t sender = 0; sender < senders_count; ++sender) {
    const uint32_t result = results[sender];
    if (result != 0) {
      ++failed;
      EXPECT_NE(result, platform::kErrorTimeout) << "sender " << sender;
      continue;
    }
    EXPECT_NE(output.find("handling " + std::to_string(sender) + "\n"), std::string::npos)
        << "sender " << sender << " succeeded unhandled";
  }
  EXPECT_GE(failed, kQueued);
}

}  // namespace
}  // namespace sealpipe::test::fault
