// Messages sent from this process reach the library's own server running in another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/peer.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/run_together.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test::e2e {
namespace {

enum class Sender { kRequest, kContextMenuCommand };

// Only one of the two text fields matters in a case: text goes out when sender is kRequest,
// wide_text when it is kContextMenuCommand, and the other stays empty. The type field is likewise
// ignored for a command, so expected carries type 6 there.
struct DeliveryCase {
  const char* name;
  Sender sender;
  uint8_t type;  // requests only; commands are always type 6
  uint32_t value;
  std::string text;        // a request's payload, in the ANSI code page
  std::wstring wide_text;  // a command's text
  // What the callback in the other process must get. Its value is signed while the sent one is
  // unsigned, so 0xFFFFFFFF is expected back as -1.
  DeliveredMessage expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }

class DeliveryAcrossProcesses : public testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryAcrossProcesses, ReachesTheServerCallbackAsSent) {
  if (!AnsiCodePageIsExpected()) GTEST_SKIP() << "expectations are written for code page 1252";
  const DeliveryCase& delivery = GetParam();
  const std::string pipe = UniquePipeName("deliver");
  // The constructor returns once the peer has reported ready or failed, so no send below can run
  // before the pipe exists.
  ServerPeer server(pipe);
  ASSERT_TRUE(server.ready()) << server.failure();

  if (delivery.sender == Sender::kRequest) {
    char* reply = IPCClientSend(pipe.c_str(), delivery.type, delivery.value, delivery.text.c_str());
    EXPECT_EQ(reply, nullptr) << "the library's server closes without replying";
    // Called for null as well, so the test frees a reply even when the expectation above has
    // failed.
    ReleaseIPC(reply);
  } else {
    IPC::IPCContextMenusClient(WidePath(pipe))
        .ContextMenusCommand(delivery.value, delivery.wide_text);
  }

  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  // Asserted rather than expected, because messages[0] below would read past the end of an empty
  // vector.
  ASSERT_EQ(messages.size(), 1u) << server.failure();
  EXPECT_EQ(messages[0], delivery.expected);
}

// The 32 bits of a value must survive the change from unsigned to signed: 0x80000000 arrives as
// INT32_MIN. The last argument names each test after its case, so names have to be unique and hold
// only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Messages, DeliveryAcrossProcesses,
    testing::Values(
        DeliveryCase{"Request", Sender::kRequest, 7, 42, "hello", L"", Message(7, 42, "hello")},
        DeliveryCase{"RequestWithEmptyText", Sender::kRequest, 9, 1, "", L"", Message(9, 1, "")},
        DeliveryCase{"RequestWithAllOnesValueReadsAsMinusOne", Sender::kRequest, 7, 0xFFFFFFFFu,
                     "x", L"", Message(7, -1, "x")},
        DeliveryCase{"RequestWithHighBitValue", Sender::kRequest, 255, 0x80000000u, "y", L"",
                     Message(255, INT32_MIN, "y")},
        DeliveryCase{"RequestWithNonAsciiText", Sender::kRequest, 7, 5, kAnsiGruesse, L"",
                     Message(7, 5, kAnsiGruesse)},
        // Sealed, this text is far longer than the server's 4096-byte reads.
        DeliveryCase{"RequestLongerThanOneServerRead", Sender::kRequest, 7, 8,
                     std::string(6000, 'a'), L"", Message(7, 8, std::string(6000, 'a'))},
        DeliveryCase{"ContextMenuCommand", Sender::kContextMenuCommand, 0, 17, "", L"open",
                     Message(6, 17, "open")},
        DeliveryCase{"ContextMenuCommandWithEmptyText", Sender::kContextMenuCommand, 0, 2, "", L"",
                     Message(6, 2, "")},
        DeliveryCase{"ContextMenuCommandAllOnesReadsAsMinusOne", Sender::kContextMenuCommand, 0,
                     0xFFFFFFFFu, "", L"z", Message(6, -1, "z")},
        DeliveryCase{"ContextMenuCommandWithNonAsciiText", Sender::kContextMenuCommand, 0, 3, "",
                     kWideGruesse, Message(6, 3, kAnsiGruesse)}),
    [](const testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

// "\\.\pipe\SyncFilePipe" is one fixed name for every process of the user. On Linux the suite runs
// in private per-user directories (see main), so that neither a product running on this machine
// nor a parallel test run can meet it; under Wine it is the prefix's real global name, which
// only this test uses.
TEST(DefaultContextMenusPipe, DefaultConstructedClientReachesSyncFilePipe) {
  ServerPeer server("\\\\.\\pipe\\SyncFilePipe");
  ASSERT_TRUE(server.ready()) << server.failure();
#if !defined(_WIN32)
  const char* runtime_directory = std::getenv("XDG_RUNTIME_DIR");
  // Must come before the next line, since building a std::string from a null pointer is undefined.
  ASSERT_NE(runtime_directory, nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::string(runtime_directory) + "/sealpipe/SyncFilePipe"))
      << "the server's socket is not in the suite's private runtime directory";
#endif

  IPC::IPCContextMenusClient().ContextMenusCommand(21, L"default pipe");

  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << server.failure();
  EXPECT_EQ(messages[0], Message(6, 21, "default pipe"));
}

// Arrival order is not fixed when several messages are on their way, so tests compare sorted
// values. Duplicates stay in the result, which makes a message delivered twice show up as a
// mismatch.
std::vector<int32_t> SortedValues(const std::vector<DeliveredMessage>& messages) {
  std::vector<int32_t> values;
  for (const DeliveredMessage& message : messages) values.push_back(message.value);
  std::sort(values.begin(), values.end());
  return values;
}

// Each send has its own value, so the value alone tells which client object sent it. Server a must
// end with 1, 2 and 3, and server b with 4 only.
TEST(ContextMenusClientCopies, CopyAndAssignmentTakeOnlyThePath) {
  const std::string pipe_a = UniquePipeName("a");
  const std::string pipe_b = UniquePipeName("b");
  ServerPeer server_a(pipe_a);
  ServerPeer server_b(pipe_b);
  ASSERT_TRUE(server_a.ready()) << server_a.failure();
  ASSERT_TRUE(server_b.ready()) << server_b.failure();

  IPC::IPCContextMenusClient a(WidePath(pipe_a));
  IPC::IPCContextMenusClient b(WidePath(pipe_b));
  // Taken before b is assigned from a, so it must go on sending to pipe_b after b itself has moved
  // to pipe_a.
  IPC::IPCContextMenusClient copy_of_b(b);
  {
    IPC::IPCContextMenusClient copy_of_a(a);
    copy_of_a.ContextMenusCommand(1, L"copy of a");
  }  // the copy is gone; the original must not have shared anything with it
  b = a;
  // The reference gives a self-assignment without writing b = b, which some compilers warn about.
  // The path must survive it, as the send of value 2 then shows.
  IPC::IPCContextMenusClient& same_b = b;
  b = same_b;
  b.ContextMenusCommand(2, L"b assigned from a");
  a.ContextMenusCommand(3, L"a itself");
  copy_of_b.ContextMenusCommand(4, L"copy of b made before");

  EXPECT_EQ(SortedValues(server_b.WaitForMessages(1)), (std::vector<int32_t>{4}))
      << server_b.failure();
  EXPECT_EQ(SortedValues(server_a.WaitForMessages(3)), (std::vector<int32_t>{1, 2, 3}))
      << server_a.failure();
}

// Eight threads send four messages each, 32 in all, switching between the two client kinds so that
// both are in use against one server at the same time.
TEST(ConcurrentSendersAcrossProcesses, RequestsAndCommandsFromManyThreadsAllArrive) {
  constexpr int kThreads = 8;
  constexpr int kMessagesPerThread = 4;
  const std::string pipe = UniquePipeName("many");
  ServerPeer server(pipe);
  ASSERT_TRUE(server.ready()) << server.failure();

  // Counts non-null replies from all threads. It is atomic because they add to it concurrently,
  // and it is read only after RunOrFailOnHang has returned.
  std::atomic<int> replies{0};
  RunOrFailOnHang(
      [&] {
        RunTogether(kThreads, [&](int thread) {
          IPC::IPCContextMenusClient client(WidePath(pipe));
          for (int i = 0; i < kMessagesPerThread; ++i) {
            // Unique as long as kMessagesPerThread stays at or below 100: thread 3 with i = 2
            // gives 302. The sort by value further down relies on this.
            const int value = thread * 100 + i;
            if (i % 2 == 0) {
              char* reply = IPCClientSend(pipe.c_str(), 7, static_cast<uint32_t>(value), "request");
              if (reply != nullptr) replies.fetch_add(1);
              ReleaseIPC(reply);
            } else {
              client.ContextMenusCommand(static_cast<unsigned>(value), L"command");
            }
          }
        });
      },
      "concurrent senders");

  std::vector<DeliveredMessage> expected;
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int i = 0; i < kMessagesPerThread; ++i) {
      // Must mirror the choice in the sending loop: an even i is a type 7 request, an odd one a
      // type 6 command. For thread 3 that gives 300 and 302 as requests, 301 and 303 as commands.
      expected.push_back(i % 2 == 0 ? Message(7, thread * 100 + i, "request")
                                    : Message(6, thread * 100 + i, "command"));
    }
  }
  std::vector<DeliveredMessage> arrived = server.WaitForMessages(expected.size());
  const auto by_value = [](const DeliveredMessage& x, const DeliveredMessage& y) {
    return x.value < y.value;
  };
  // With unique values this puts both lists in one definite order, so the comparison checks type
  // and text of each message and not just the values.
  std::sort(arrived.begin(), arrived.end(), by_value);
  std::sort(expected.begin(), expected.end(), by_value);
  EXPECT_EQ(arrived, expected) << server.failure();
  EXPECT_EQ(replies.load(), 0);
}

// The peer that the server callback below sends to. Set before the server starts.
std::string g_nested_target;

// Turns one incoming message into two outgoing ones: value 2 becomes a type 8 request with 1002
// and a command with 2002. Recording comes last, so a recorded message means that both nested
// sends have returned.
void SendFromInsideCallback(uint8_t type, int32_t value, const char* text) {
  char* reply = IPCClientSend(g_nested_target.c_str(), 8, static_cast<uint32_t>(value) + 1000,
                              "from a callback");
  ReleaseIPC(reply);
  IPC::IPCContextMenusClient(WidePath(g_nested_target))
      .ContextMenusCommand(static_cast<unsigned>(value) + 2000, L"from a callback");
  RecorderSlot(0).Record(type, value, text);
}

// The callback runs with no library lock held, so it can send, and several callbacks sending at
// once do not wait for each other.
TEST(SendsFromInsideTheCallback, ReachAnotherProcessWithoutDeadlock) {
  constexpr int kOuterRequests = 4;
  g_nested_target = UniquePipeName("nested");
  ServerPeer target(g_nested_target);
  ASSERT_TRUE(target.ready()) << target.failure();
  const std::string own_pipe = UniquePipeName("own");
  // This server runs in the test's own process, and its callback threads read g_nested_target
  // without a lock. The name therefore has to be set before this call and left alone afterwards.
  ASSERT_TRUE(StartIpcServer(own_pipe.c_str(), SendFromInsideCallback));
  ASSERT_TRUE(WaitUntilServed(own_pipe));

  RunOrFailOnHang(
      [&] {
        std::vector<std::thread> senders;
        for (int i = 0; i < kOuterRequests; ++i) {
          // Captures i by value, because the loop changes it while earlier threads may not have
          // read it yet.
          senders.emplace_back([&, i] {
            ReleaseIPC(IPCClientSend(own_pipe.c_str(), 7, static_cast<uint32_t>(i), "outer"));
          });
        }
        for (std::thread& sender : senders) sender.join();
      },
      "IPCClientSend to a server whose callback sends");

  // Four records mean that all eight nested sends are over, because each callback records only
  // after its own two.
  ASSERT_TRUE(RecorderSlot(0).WaitForCount(kOuterRequests));
  std::vector<int32_t> expected;
  for (int i = 0; i < kOuterRequests; ++i) {
    expected.push_back(1000 + i);
    expected.push_back(2000 + i);
  }
  std::sort(expected.begin(), expected.end());
  // Expects 1000 to 1003 and 2000 to 2003, each once.
  EXPECT_EQ(SortedValues(target.WaitForMessages(expected.size())), expected) << target.failure();
}

}  // namespace
}  // namespace sealpipe::test::e2e
