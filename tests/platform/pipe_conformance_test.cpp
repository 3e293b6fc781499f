// The pipe contract as the core relies on it, asserted identically against Win32 (under Wine)
// and against the Linux socket backend. Where the two systems differ by design, each branch
// asserts its own platform's behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "pipe_test_helpers.h"
#include "platform/platform.h"
#include "support/poll_until.h"
#include "support/process_id.h"
#include "support/test_pipe_name.h"

namespace sealpipe::platform {
namespace {

// Only for checks that something has *not* happened yet; a correct backend never finishes
// within it, so it decides nothing about speed.
constexpr auto kStillBlocked = std::chrono::milliseconds(150);
constexpr uint32_t kLongWaitMs = 10000;
constexpr uint32_t kReadSize = 4096;
// ERROR_PIPE_LISTENING: I/O on an instance that has not had a client yet.
constexpr uint32_t kErrorPipeListening = 536;

// Win32 removes a name with its last instance. Linux keeps it a short while longer, for a
// server that is only between two instances; this waits that out (and any hang) without
// opening a connection.
uint32_t WaitUntilTheNameIsGone(const std::u16string& name) {
  uint32_t result = kErrorSuccess;
  test::PollUntil([&] {
    result = WaitForPipe(name, 1);
    return result != kErrorSuccess;
  });
  return result;
}

TEST(PipeConformance, NameNobodyServesIsNotFoundAtOnce) {
  const std::u16string name = test::UniquePipeName16("absent");
  PipeHandle client;
  EXPECT_EQ(OpenPipe(name, &client), kErrorFileNotFound);
  EXPECT_FALSE(client.IsValid());
  // With a 10 s time-out, a backend that waited would report 121 instead.
  EXPECT_EQ(WaitForPipe(name, kLongWaitMs), kErrorFileNotFound);
}

TEST(PipeConformance, PipeDisappearsWithItsLastInstance) {
  const std::u16string name = test::UniquePipeName16("last");
  PipeHandle first;
  PipeHandle second;
  ASSERT_EQ(CreatePipeInstance(name, &first), kErrorSuccess);
  ASSERT_EQ(CreatePipeInstance(name, &second), kErrorSuccess);

  first.Close();
  EXPECT_FALSE(first.IsValid());
  {
    // The remaining instance still serves the name.
    PipeHandle client;
    ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
    ASSERT_TRUE(test::IsConnectResult(ConnectPipeInstance(second)));
    ASSERT_EQ(WriteAll(client, TextBytes("still here")), kErrorSuccess);
    EXPECT_EQ(ReadOnce(second, kReadSize).bytes, TextBytes("still here"));
  }

  second.Close();
  second.Close();  // a second close does nothing
  EXPECT_EQ(WaitUntilTheNameIsGone(name), kErrorFileNotFound);
  PipeHandle client;
  EXPECT_EQ(OpenPipe(name, &client), kErrorFileNotFound);
  EXPECT_FALSE(client.IsValid());
}

// What each of a run of reads reports: its result and how many bytes it brought.
using ExpectedReads = std::vector<std::pair<uint32_t, size_t>>;

// Reads `pipe` once per expected read, `read_size` bytes at most each time, and returns what all
// of them brought.
std::vector<uint8_t> ReadAsExpected(PipeHandle& pipe, uint32_t read_size,
                                    const ExpectedReads& expected) {
  std::vector<uint8_t> received;
  for (const auto& [expected_result, expected_bytes] : expected) {
    const test::ReadResult part = ReadOnce(pipe, read_size);
    EXPECT_EQ(part.error, expected_result);
    EXPECT_EQ(part.bytes.size(), expected_bytes);
    received.insert(received.end(), part.bytes.begin(), part.bytes.end());
  }
  return received;
}

// How a message written at once by the client comes out of reads of a given size on the server.
struct MessageSplitCase {
  size_t message_size;
  uint32_t read_size;
  ExpectedReads reads;
};

TEST(PipeConformance, ServerReadsMessagesInPartsThatFitItsBuffer) {
  const MessageSplitCase cases[] = {
      {6000, 4096, {{kErrorMoreData, 4096}, {kErrorSuccess, 1904}}},
      {4096, 4096, {{kErrorSuccess, 4096}}},
      {8192, 4096, {{kErrorMoreData, 4096}, {kErrorSuccess, 4096}}},
      {10, 4, {{kErrorMoreData, 4}, {kErrorMoreData, 4}, {kErrorSuccess, 2}}},
      {1, 4096, {{kErrorSuccess, 1}}},
  };
  for (const MessageSplitCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.message_size << " bytes read " << c.read_size << " at a time");
    ConnectedPipe pipe;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("split"), &pipe));
    const std::vector<uint8_t> message = PseudoRandomBytes(c.message_size, 1);
    // Win32 blocks a write larger than the pipe buffer until the reader has taken it.
    std::thread writer([&] { EXPECT_EQ(WriteAll(pipe.client, message), kErrorSuccess); });
    const std::vector<uint8_t> received = ReadAsExpected(pipe.server, c.read_size, c.reads);
    writer.join();
    EXPECT_EQ(received, message);
  }
}

TEST(PipeConformance, ClientWritesStaySeparateMessagesOnTheServer) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("msgs"), &pipe));
  const std::vector<uint8_t> head = PseudoRandomBytes(2, 1);
  const std::vector<uint8_t> body = PseudoRandomBytes(40, 2);
  ASSERT_EQ(WriteAll(pipe.client, head), kErrorSuccess);
  ASSERT_EQ(WriteAll(pipe.client, body), kErrorSuccess);

  const test::ReadResult first = ReadOnce(pipe.server, kReadSize);
  EXPECT_EQ(first.error, kErrorSuccess);
  EXPECT_EQ(first.bytes, head);
  const test::ReadResult second = ReadOnce(pipe.server, kReadSize);
  EXPECT_EQ(second.error, kErrorSuccess);
  EXPECT_EQ(second.bytes, body);
}

TEST(PipeConformance, ServerWritesRunTogetherOnTheClient) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("bytes"), &pipe));
  const std::vector<uint8_t> head = PseudoRandomBytes(2, 3);
  const std::vector<uint8_t> body = PseudoRandomBytes(40, 4);
  ASSERT_EQ(WriteAll(pipe.server, head), kErrorSuccess);
  ASSERT_EQ(WriteAll(pipe.server, body), kErrorSuccess);

  std::vector<uint8_t> expected = head;
  expected.insert(expected.end(), body.begin(), body.end());
  const test::ReadResult both = ReadOnce(pipe.client, kReadSize);
  EXPECT_EQ(both.error, kErrorSuccess);
  EXPECT_EQ(both.bytes, expected);
}

TEST(PipeConformance, ClientReadsAMessageAcrossSmallBuffers) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("small"), &pipe));
  const std::vector<uint8_t> message = PseudoRandomBytes(10, 5);
  ASSERT_EQ(WriteAll(pipe.server, message), kErrorSuccess);

  // Byte mode: no "more data", just the next bytes on each read.
  EXPECT_EQ(
      ReadAsExpected(pipe.client, 4, {{kErrorSuccess, 4}, {kErrorSuccess, 4}, {kErrorSuccess, 2}}),
      message);
}

TEST(PipeConformance, ZeroLengthWriteIsAnEmptyMessage) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("empty"), &pipe));
  uint32_t written = 0xFFFFFFFF;
  ASSERT_EQ(WritePipe(pipe.client, "", 0, &written), kErrorSuccess);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(WriteAll(pipe.client, TextBytes("after")), kErrorSuccess);

  const test::ReadResult empty = ReadOnce(pipe.server, kReadSize);
  EXPECT_EQ(empty.error, kErrorSuccess);
  EXPECT_TRUE(empty.bytes.empty());
  // The empty message was one message of its own, not a merge with the next.
  const test::ReadResult after = ReadOnce(pipe.server, kReadSize);
  EXPECT_EQ(after.error, kErrorSuccess);
  EXPECT_EQ(after.bytes, TextBytes("after"));
}

TEST(PipeConformance, ServerReadsWhatTheClientWroteThenBrokenPipe) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("srvbroken"), &pipe));
  ASSERT_EQ(WriteAll(pipe.client, TextBytes("last words")), kErrorSuccess);
  pipe.client.Close();

  const test::ReadResult last = ReadOnce(pipe.server, kReadSize);
  EXPECT_EQ(last.error, kErrorSuccess);
  EXPECT_EQ(last.bytes, TextBytes("last words"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const test::ReadResult after = ReadOnce(pipe.server, kReadSize);
    EXPECT_EQ(after.error, kErrorBrokenPipe);
    EXPECT_TRUE(after.bytes.empty());
  }
}

TEST(PipeConformance, ClientReadFailsAfterTheServerDisconnects) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("clibroken"), &pipe));
  ASSERT_EQ(WriteAll(pipe.server, TextBytes("reply")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(pipe.client, kReadSize).bytes, TextBytes("reply"));

  // The order the core's instance handler uses once it is done with a connection.
  EXPECT_EQ(FlushPipe(pipe.server), kErrorSuccess);
  EXPECT_EQ(DisconnectPipeInstance(pipe.server), kErrorSuccess);
  pipe.server.Close();

  const test::ReadResult after = ReadOnce(pipe.client, kReadSize);
  EXPECT_TRUE(test::IsClientEndOfPipe(after.error)) << after.error;
  EXPECT_TRUE(after.bytes.empty());
}

TEST(PipeConformance, WriteFailsOnceThePeerHasClosed) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("wbroken"), &pipe));
  pipe.client.Close();
  uint32_t written = 0xFFFFFFFF;
  const std::vector<uint8_t> data = PseudoRandomBytes(16, 1);
  const uint32_t result = WritePipe(pipe.server, data.data(), 16, &written);
  // Win32 calls a write into a pipe whose reader is closing ERROR_NO_DATA.
  EXPECT_TRUE(result == kErrorBrokenPipe || result == kErrorNoData) << result;
  EXPECT_EQ(written, 0u);
}

TEST(PipeConformance, ClientThatOpenedBeforeTheServerWaitsIsConnected) {
  const std::u16string name = test::UniquePipeName16("early");
  PipeHandle server;
  PipeHandle client;
  ASSERT_EQ(CreatePipeInstance(name, &server), kErrorSuccess);
  ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
#if defined(_WIN32)
  EXPECT_EQ(ConnectPipeInstance(server), kErrorPipeConnected);
#else
  // The kernel queued the client on the listener; accept hands it over like any other.
  EXPECT_EQ(ConnectPipeInstance(server), kErrorSuccess);
#endif
  ASSERT_EQ(WriteAll(client, TextBytes("ping")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(server, kReadSize).bytes, TextBytes("ping"));
  ASSERT_EQ(WriteAll(server, TextBytes("pong")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(client, kReadSize).bytes, TextBytes("pong"));
}

TEST(PipeConformance, ClientThatWroteAndLeftBeforeTheServerWaitsIsStillRead) {
  const std::u16string name = test::UniquePipeName16("gone");
  PipeHandle server;
  ASSERT_EQ(CreatePipeInstance(name, &server), kErrorSuccess);
  {
    PipeHandle client;
    ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
    ASSERT_EQ(WriteAll(client, TextBytes("hello")), kErrorSuccess);
  }
#if defined(_WIN32)
  EXPECT_EQ(ConnectPipeInstance(server), kErrorNoData);
#else
  EXPECT_EQ(ConnectPipeInstance(server), kErrorSuccess);
#endif
  const test::ReadResult message = ReadOnce(server, kReadSize);
  EXPECT_EQ(message.error, kErrorSuccess);
  EXPECT_EQ(message.bytes, TextBytes("hello"));
  EXPECT_EQ(ReadOnce(server, kReadSize).error, kErrorBrokenPipe);
}

TEST(PipeConformance, BusyPipeWaitsUntilAClientCanOpenIt) {
  const std::u16string name = test::UniquePipeName16("busy");
  PipeHandle server;
  ASSERT_EQ(CreatePipeInstance(name, &server), kErrorSuccess);
  std::vector<PipeHandle> waiting_clients;
#if defined(_WIN32)
  // Win32: the one instance belongs to the first client, so the second finds none idle.
  waiting_clients.emplace_back();
  ASSERT_EQ(OpenPipe(name, &waiting_clients.back()), kErrorSuccess);
  PipeHandle refused;
  EXPECT_EQ(OpenPipe(name, &refused), kErrorPipeBusy);
  EXPECT_FALSE(refused.IsValid());
#else
  // Linux: clients queue on the shared listener until its backlog (the instance maximum) is
  // full, whether or not an instance is idle; the next open is refused as busy.
  uint32_t result = kErrorSuccess;
  while (result == kErrorSuccess && waiting_clients.size() <= 1000) {
    PipeHandle client;
    result = OpenPipe(name, &client);
    if (result == kErrorSuccess) {
      waiting_clients.push_back(std::move(client));
    }
  }
  EXPECT_EQ(result, kErrorPipeBusy);
  EXPECT_EQ(waiting_clients.size(), 256u);
#endif

  EXPECT_EQ(WaitForPipe(name, 100), kErrorSemTimeout);

  std::future<uint32_t> wait =
      std::async(std::launch::async, [&name] { return WaitForPipe(name, kLongWaitMs); });
  // While nothing frees up, the wait has no reason to return.
  EXPECT_EQ(wait.wait_for(kStillBlocked), std::future_status::timeout);
#if defined(_WIN32)
  PipeHandle second_instance;
  ASSERT_EQ(CreatePipeInstance(name, &second_instance), kErrorSuccess);
#else
  // Accepting one queued client makes room for one more.
  ASSERT_EQ(ConnectPipeInstance(server), kErrorSuccess);
#endif
  EXPECT_EQ(wait.get(), kErrorSuccess);
  PipeHandle latecomer;
  EXPECT_EQ(OpenPipe(name, &latecomer), kErrorSuccess);
}

TEST(PipeConformance, InstancesWaitingTogetherEachGetOneClient) {
  constexpr int kInstances = 4;
  const std::u16string name = test::UniquePipeName16("many");
  std::vector<PipeHandle> instances(kInstances);
  for (PipeHandle& instance : instances) {
    ASSERT_EQ(CreatePipeInstance(name, &instance), kErrorSuccess);
  }
  std::vector<std::future<std::string>> served;
  for (PipeHandle& instance : instances) {
    served.push_back(std::async(std::launch::async, [&instance]() -> std::string {
      const uint32_t connected = ConnectPipeInstance(instance);
      if (!test::IsConnectResult(connected)) {
        return "connect failed " + std::to_string(connected);
      }
      const test::ReadResult message = ReadOnce(instance, kReadSize);
      return std::string(message.bytes.begin(), message.bytes.end());
    }));
  }
  std::vector<PipeHandle> clients(kInstances);
  std::set<std::string> sent;
  for (int index = 0; index < kInstances; ++index) {
    // Each instance is idle from its creation on, waiting or not, so none of these is busy.
    ASSERT_EQ(OpenPipe(name, &clients[index]), kErrorSuccess);
    const std::string text = "client " + std::to_string(index);
    ASSERT_EQ(WriteAll(clients[index], TextBytes(text)), kErrorSuccess);
    sent.insert(text);
  }
  std::set<std::string> received;
  for (auto& result : served) {
    received.insert(result.get());
  }
  EXPECT_EQ(received, sent);
}

TEST(PipeConformance, DisconnectedInstanceServesTheNextClient) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("again"), &pipe));
  ASSERT_EQ(WriteAll(pipe.client, TextBytes("first")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(pipe.server, kReadSize).bytes, TextBytes("first"));
  ASSERT_EQ(DisconnectPipeInstance(pipe.server), kErrorSuccess);
  EXPECT_TRUE(test::IsClientEndOfPipe(ReadOnce(pipe.client, kReadSize).error));

  std::future<uint32_t> connected =
      std::async(std::launch::async, [&pipe] { return ConnectPipeInstance(pipe.server); });
  PipeHandle next;
  uint32_t opened = OpenPipe(pipe.name, &next);
  while (opened == kErrorPipeBusy) {
    // The instance is not waiting yet; Win32 counts it as busy until it does.
    ASSERT_EQ(WaitForPipe(pipe.name, kLongWaitMs), kErrorSuccess);
    opened = OpenPipe(pipe.name, &next);
  }
  ASSERT_EQ(opened, kErrorSuccess);
  EXPECT_TRUE(test::IsConnectResult(connected.get()));
  ASSERT_EQ(WriteAll(next, TextBytes("second")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(pipe.server, kReadSize).bytes, TextBytes("second"));
}

// Writes `message` into `from` on a thread of its own, since it is larger than the pipe buffer,
// while `to` reads it back in parts, none of them empty and each with a result in `accepted`.
void SendWhileReading(PipeHandle& from, PipeHandle& to, const std::vector<uint8_t>& message,
                      const std::set<uint32_t>& accepted) {
  std::thread writer([&] { EXPECT_EQ(WriteAll(from, message), kErrorSuccess); });
  std::vector<uint8_t> received;
  while (received.size() < message.size()) {
    const test::ReadResult part = ReadOnce(to, kReadSize);
    ASSERT_TRUE(accepted.count(part.error) != 0) << part.error;
    ASSERT_FALSE(part.bytes.empty());
    received.insert(received.end(), part.bytes.begin(), part.bytes.end());
  }
  writer.join();
  EXPECT_EQ(received, message);
}

TEST(PipeConformance, MegabyteMessagesCrossInBothDirections) {
  constexpr size_t kMessageSize = 1 << 20;
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("mega"), &pipe));
  const std::vector<uint8_t> request = PseudoRandomBytes(kMessageSize, 7);
  const std::vector<uint8_t> reply = PseudoRandomBytes(kMessageSize, 9);

  ASSERT_NO_FATAL_FAILURE(
      SendWhileReading(pipe.client, pipe.server, request, {kErrorSuccess, kErrorMoreData}));
  SendWhileReading(pipe.server, pipe.client, reply, {kErrorSuccess});
}

TEST(PipeConformance, FlushWaitsUntilThePeerHasReadEverything) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("flush"), &pipe));
  // Nothing written: nothing to wait for.
  EXPECT_EQ(FlushPipe(pipe.server), kErrorSuccess);

  const std::vector<uint8_t> reply = PseudoRandomBytes(100, 11);
  ASSERT_EQ(WriteAll(pipe.server, reply), kErrorSuccess);
  std::future<uint32_t> flushed =
      std::async(std::launch::async, [&pipe] { return FlushPipe(pipe.server); });
  EXPECT_EQ(flushed.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(ReadOnce(pipe.client, kReadSize).bytes, reply);
  EXPECT_EQ(flushed.get(), kErrorSuccess);
}

TEST(PipeConformance, FlushReturnsWhenThePeerLeavesWithoutReading) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("flushgone"), &pipe));
  ASSERT_EQ(WriteAll(pipe.server, PseudoRandomBytes(100, 1)), kErrorSuccess);
  std::future<uint32_t> flushed =
      std::async(std::launch::async, [&pipe] { return FlushPipe(pipe.server); });
  EXPECT_EQ(flushed.wait_for(kStillBlocked), std::future_status::timeout);
  pipe.client.Close();
  // Returning at all is the point; Win32 may add that the pipe broke.
  const uint32_t result = flushed.get();
  EXPECT_TRUE(result == kErrorSuccess || result == kErrorBrokenPipe) << result;
}

TEST(PipeConformance, EmptyMessageRightBeforeCloseIsStillAMessage) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("emptyclose"), &pipe));
  uint32_t written = 1;
  ASSERT_EQ(WritePipe(pipe.client, "", 0, &written), kErrorSuccess);
  pipe.client.Close();
  const test::ReadResult empty = ReadOnce(pipe.server, kReadSize);
  EXPECT_EQ(empty.error, kErrorSuccess);
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_EQ(ReadOnce(pipe.server, kReadSize).error, kErrorBrokenPipe);
}

TEST(PipeConformance, EmptyServerMessagesAddNothingToClientReads) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("emptybytes"), &pipe));
  uint32_t written = 1;
  ASSERT_EQ(WritePipe(pipe.server, "", 0, &written), kErrorSuccess);
  ASSERT_EQ(WriteAll(pipe.server, TextBytes("ab")), kErrorSuccess);
  ASSERT_EQ(WritePipe(pipe.server, "", 0, &written), kErrorSuccess);
  ASSERT_EQ(WriteAll(pipe.server, TextBytes("cd")), kErrorSuccess);
  pipe.server.Close();

  const test::ReadResult all = ReadOnce(pipe.client, kReadSize);
  EXPECT_EQ(all.error, kErrorSuccess);
  EXPECT_EQ(all.bytes, TextBytes("abcd"));
  EXPECT_TRUE(test::IsClientEndOfPipe(ReadOnce(pipe.client, kReadSize).error));
}

// A peer that closes with our bytes still unread: what it sent before must still come first. (The
// Linux kernel reports such a close as a reset ahead of those bytes.)
TEST(PipeConformance, BytesSentBeforeThePeerLeftAreStillDelivered) {
  for (const bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "client leaves" : "server leaves");
    ConnectedPipe pipe;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("reset"), &pipe));
    ASSERT_EQ(WriteAll(pipe.server, TextBytes("from server")), kErrorSuccess);
    ASSERT_EQ(WriteAll(pipe.client, TextBytes("from client")), kErrorSuccess);
    PipeHandle& leaving = client_leaves ? pipe.client : pipe.server;
    PipeHandle& staying = client_leaves ? pipe.server : pipe.client;
    leaving.Close();

    const test::ReadResult last = ReadOnce(staying, kReadSize);
    EXPECT_EQ(last.error, kErrorSuccess);
    EXPECT_EQ(last.bytes, TextBytes(client_leaves ? "from client" : "from server"));
    const uint32_t after = ReadOnce(staying, kReadSize).error;
    // A client learns from the end whether the server left with its bytes unread, where the
    // platform tells (a Linux reset); a server end sees a plain end either way.
    const bool client_end_as_promised = platform::EndOfConnectionTellsUnreadBytes()
                                            ? after == platform::kErrorConnectionReset
                                            : test::IsClientEndOfPipe(after);
    EXPECT_TRUE(client_leaves ? after == kErrorBrokenPipe : client_end_as_promised) << after;
  }
}

// A peer that writes and leaves just as the other end starts to read: its bytes come first,
// the end of the connection after them. (A Linux receive that finds the queue empty and then
// sees the peer gone reports the end even when the peer's last record arrived in between; the
// client writes the moment the server is about to read, so that some exchanges hit that
// window.)
TEST(PipeConformance, LastBytesOfAPeerLeavingDuringTheReadAreNeverTakenForItsEnd) {
#if defined(_WIN32)
  constexpr int kExchanges = 300;
#else
  constexpr int kExchanges = 50000;
#endif
  const std::u16string name = test::UniquePipeName16("leaving");
  PipeHandle server;
  ASSERT_EQ(CreatePipeInstance(name, &server), kErrorSuccess);
  // The number of the exchange whose read the server is about to start.
  std::atomic<int> reading{-1};
  std::atomic<bool> failed{false};
  std::thread clients([&] {
    for (int exchange = 0; exchange < kExchanges && !failed; ++exchange) {
      PipeHandle client;
      const uint32_t opened = test::OpenWhenFree(name, &client, kLongWaitMs);
      if (opened != kErrorSuccess) {
        ADD_FAILURE() << "open " << exchange << ": " << opened;
        failed = true;
        return;
      }
      while (reading.load() != exchange && !failed) std::this_thread::yield();
      if (WriteAll(client, TextBytes("exchange " + std::to_string(exchange))) != kErrorSuccess) {
        ADD_FAILURE() << "write " << exchange;
        failed = true;
      }
    }
  });
  int cut = 0;
  for (int exchange = 0; exchange < kExchanges && cut < 5; ++exchange) {
    const uint32_t connected = ConnectPipeInstance(server, kLongWaitMs);
    if (!test::IsConnectResult(connected)) {
      ADD_FAILURE() << "connect " << exchange << ": " << connected;
      break;
    }
    reading = exchange;
    const std::vector<uint8_t> expected = TextBytes("exchange " + std::to_string(exchange));
    if (!test::ReadsThisThenTheEnd(server, expected, exchange, kReadSize)) ++cut;
    ASSERT_EQ(DisconnectPipeInstance(server), kErrorSuccess);
  }
  failed = true;
  clients.join();
  EXPECT_EQ(cut, 0);
}

TEST(PipeConformance, InstanceWithoutAClientRefusesIo) {
  ConnectedPipe pipe;
  pipe.name = test::UniquePipeName16("idle");
  ASSERT_EQ(CreatePipeInstance(pipe.name, &pipe.server), kErrorSuccess);
  // Win32 keeps apart an instance still waiting for its first client (listening) and one whose
  // client was disconnected.
  const struct {
    const char* state;
    uint32_t expected;
  } states[] = {{"listening", kErrorPipeListening}, {"disconnected", kErrorPipeNotConnected}};
  for (const auto& state : states) {
    SCOPED_TRACE(state.state);
    if (state.expected == kErrorPipeNotConnected) {
      ASSERT_EQ(OpenPipe(pipe.name, &pipe.client), kErrorSuccess);
      ASSERT_TRUE(test::IsConnectResult(ConnectPipeInstance(pipe.server)));
      ASSERT_EQ(DisconnectPipeInstance(pipe.server), kErrorSuccess);
    }
    uint8_t byte = 0;
    uint32_t count = 1;
    EXPECT_EQ(ReadPipe(pipe.server, &byte, 1, &count), state.expected);
    EXPECT_EQ(count, 0u);
    count = 1;
    EXPECT_EQ(WritePipe(pipe.server, &byte, 1, &count), state.expected);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DisconnectPipeInstance(pipe.server), state.expected);
    // Nothing written is waiting for a reader.
    EXPECT_EQ(FlushPipe(pipe.server), kErrorSuccess);
  }
}

TEST(PipeConformance, OperationsOnAnEmptyHandleFail) {
  PipeHandle empty;
  uint8_t byte = 0;
  uint32_t count = 0xFFFFFFFF;
  EXPECT_NE(ReadPipe(empty, &byte, 1, &count), kErrorSuccess);
  EXPECT_EQ(count, 0u);
  count = 0xFFFFFFFF;
  EXPECT_NE(WritePipe(empty, &byte, 1, &count), kErrorSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(ConnectPipeInstance(empty), kErrorSuccess);
  EXPECT_NE(FlushPipe(empty), kErrorSuccess);
  EXPECT_NE(DisconnectPipeInstance(empty), kErrorSuccess);
  EXPECT_EQ(PipeClientProcessId(empty), 0u);
}

// A server reports with each message which process sent it: the one that connected, never the
// server's own id, and nobody while no client is connected.
TEST(PipeConformance, ClientProcessIdNamesTheProcessThatConnected) {
  const std::u16string name = test::UniquePipeName16("client-pid");
  PipeHandle server;
  ASSERT_EQ(CreatePipeInstance(name, &server), kErrorSuccess);
  {
    PipeHandle client;
    ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
    ASSERT_TRUE(test::IsConnectResult(ConnectPipeInstance(server)));
    EXPECT_EQ(PipeClientProcessId(server), test::CurrentProcessId());
    ASSERT_EQ(DisconnectPipeInstance(server), kErrorSuccess);
  }
#if !defined(_WIN32)
  EXPECT_EQ(PipeClientProcessId(server), 0u) << "a disconnected instance still names a client";
  // From another process, which has left by the time the server asks: the id is the one taken
  // when the connection was accepted.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PipeHandle client;
    const uint8_t byte = 1;
    uint32_t written = 0;
    _exit(OpenPipe(name, &client) == kErrorSuccess &&
                  WritePipe(client, &byte, 1, &written) == kErrorSuccess && written == 1
              ? 0
              : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(test::IsConnectResult(ConnectPipeInstance(server)));
  EXPECT_EQ(ReadOnce(server, kReadSize).bytes, std::vector<uint8_t>{1});
  EXPECT_EQ(PipeClientProcessId(server), static_cast<uint32_t>(child));
  EXPECT_NE(PipeClientProcessId(server), test::CurrentProcessId());
#endif
}

}  // namespace
}  // namespace sealpipe::platform
