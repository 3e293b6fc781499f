// Time-outs, cancellation, first instances, name removal and instance reuse: what a server pool
// relies on to wait with deadlines, shed idle connections and stop. Written against the
// platform contract alone, so that both backends answer the same cases.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipe_test_helpers.h"
#include "platform/platform.h"
#include "support/generous_wait.h"
#include "support/test_pipe_name.h"

namespace sealpipe::platform {
namespace {

constexpr uint32_t kShortWaitMs = 50;
constexpr uint32_t kReadSize = 4096;
// Gives a thread the chance to block before it is interrupted. The outcome does not depend on
// it: a cancel that comes first makes the wait fail the same way.
constexpr auto kLetItBlock = std::chrono::milliseconds(100);

// A read with a time-out: result, and what it brought.
test::ReadResult ReadWithin(PipeHandle& pipe, uint32_t size, uint32_t timeout_ms) {
  std::vector<uint8_t> buffer(size);
  uint32_t bytes_read = 0xFFFFFFFF;
  const uint32_t error = ReadPipe(pipe, buffer.data(), size, &bytes_read, timeout_ms);
  buffer.resize(bytes_read <= size ? bytes_read : 0);
  return {error, buffer};
}

// Runs `operation` in another thread and returns its result once it ends, or 0xFFFFFFFF when it
// did not end within the generous limit (a hang).
template <typename Operation>
class InAnotherThread {
 public:
  explicit InAnotherThread(Operation operation)
      : result_(std::async(std::launch::async, std::move(operation))) {}
  uint32_t Result() {
    if (result_.wait_for(test::kGenerousWait) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not end";
      return 0xFFFFFFFF;
    }
    return result_.get();
  }

 private:
  std::future<uint32_t> result_;
};

// Which end of a connected pair an operation is made on.
enum class End { kServer, kClient };

const char* NameOf(End end) { return end == End::kServer ? "server instance" : "client end"; }

PipeHandle& EndOf(ConnectedPipe& pipe, End end) {
  return end == End::kServer ? pipe.server : pipe.client;
}

PipeHandle& PeerOf(ConnectedPipe& pipe, End end) {
  return end == End::kServer ? pipe.client : pipe.server;
}

// Takes the client already queued on `instance` and passes one message from it.
void ExpectTakesClient(PipeHandle& instance, PipeHandle& client, const std::string& text) {
  ASSERT_TRUE(test::IsConnectResult(ConnectPipeInstance(instance, kShortWaitMs)));
  ASSERT_EQ(WriteAll(client, TextBytes(text)), kErrorSuccess);
  EXPECT_EQ(ReadOnce(instance, kReadSize).bytes, TextBytes(text));
}

TEST(PipeTimeouts, ConnectWithoutClientTimesOutAndStillTakesTheNextOne) {
  const std::u16string name = test::UniquePipeName16("connect-timeout");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance), kErrorSuccess);
  EXPECT_EQ(ConnectPipeInstance(instance, 0), kErrorTimeout);
  EXPECT_EQ(ConnectPipeInstance(instance, kShortWaitMs), kErrorTimeout);

  PipeHandle client;
  ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
  ExpectTakesClient(instance, client, "after the time-out");
}

TEST(PipeTimeouts, ReadTimeOutLosesNothingOfTheStream) {
  for (const End reader : {End::kServer, End::kClient}) {
    SCOPED_TRACE(NameOf(reader));
    ConnectedPipe pipe;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("read-timeout"), &pipe));
    PipeHandle& end = EndOf(pipe, reader);
    PipeHandle& peer = PeerOf(pipe, reader);

    ASSERT_EQ(WriteAll(peer, TextBytes("first")), kErrorSuccess);
    EXPECT_EQ(ReadWithin(end, kReadSize, kShortWaitMs).bytes, TextBytes("first"));

    const test::ReadResult nothing = ReadWithin(end, kReadSize, kShortWaitMs);
    EXPECT_EQ(nothing.error, kErrorTimeout);
    EXPECT_TRUE(nothing.bytes.empty());
    EXPECT_EQ(ReadWithin(end, kReadSize, 0).error, kErrorTimeout);

    ASSERT_EQ(WriteAll(peer, TextBytes("second")), kErrorSuccess);
    const test::ReadResult second = ReadWithin(end, kReadSize, kShortWaitMs);
    EXPECT_EQ(second.error, kErrorSuccess);
    EXPECT_EQ(second.bytes, TextBytes("second"));
  }
}

TEST(PipeTimeouts, WriteToAPeerThatDoesNotReadTimesOutAndReportsWhatWentOut) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("write-timeout"), &pipe));
  const std::vector<uint8_t> chunk = PseudoRandomBytes(kReadSize, 1);
  // Far more than any pipe or socket buffer holds, so the writes must run out of room.
  constexpr int kMostChunks = 16384;
  size_t accepted = 0;
  uint32_t result = kErrorSuccess;
  for (int index = 0; index < kMostChunks && result == kErrorSuccess; ++index) {
    uint32_t written = 0xFFFFFFFF;
    result = WritePipe(pipe.client, chunk.data(), kReadSize, &written, kShortWaitMs);
    ASSERT_LE(written, kReadSize);
    accepted += written;
  }
  ASSERT_EQ(result, kErrorTimeout);
  EXPECT_EQ(FlushPipe(pipe.client, kShortWaitMs), kErrorTimeout);

  // The reader finds exactly what the writes said went out.
  size_t received = 0;
  while (received < accepted) {
    const test::ReadResult read = ReadWithin(pipe.server, kReadSize, kShortWaitMs);
    ASSERT_TRUE(read.error == kErrorSuccess || read.error == kErrorMoreData) << read.error;
    ASSERT_FALSE(read.bytes.empty());
    received += read.bytes.size();
  }
  EXPECT_EQ(received, accepted);
  EXPECT_EQ(ReadWithin(pipe.server, kReadSize, 0).error, kErrorTimeout);
  EXPECT_EQ(FlushPipe(pipe.client, static_cast<uint32_t>(test::kGenerousWait.count())),
            kErrorSuccess);
}

TEST(PipeTimeouts, CancelFromAnotherThreadEndsAWaitingConnect) {
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(test::UniquePipeName16("cancel-connect"), &instance), kErrorSuccess);
  InAnotherThread waiting([&instance] { return ConnectPipeInstance(instance); });
  std::this_thread::sleep_for(kLetItBlock);
  CancelPipeIo(instance);
  EXPECT_EQ(waiting.Result(), kErrorOperationAborted);
}

TEST(PipeTimeouts, CancelFromAnotherThreadEndsABlockedRead) {
  for (const End reader : {End::kServer, End::kClient}) {
    SCOPED_TRACE(NameOf(reader));
    ConnectedPipe pipe;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("cancel-read"), &pipe));
    PipeHandle& end = EndOf(pipe, reader);
    InAnotherThread reading([&end] {
      uint8_t buffer[kReadSize];
      uint32_t bytes_read = 0;
      return ReadPipe(end, buffer, sizeof(buffer), &bytes_read);
    });
    std::this_thread::sleep_for(kLetItBlock);
    CancelPipeIo(end);
    EXPECT_EQ(reading.Result(), kErrorOperationAborted);
  }
}

TEST(PipeTimeouts, CancelFromAnotherThreadEndsABlockedWrite) {
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("cancel-write"), &pipe));
  InAnotherThread writing([&pipe] {
    // Nobody reads: the writes fill every buffer and the last one blocks.
    const std::vector<uint8_t> chunk = PseudoRandomBytes(kReadSize, 1);
    for (;;) {
      uint32_t written = 0;
      const uint32_t result = WritePipe(pipe.client, chunk.data(), kReadSize, &written);
      if (result != kErrorSuccess) {
        return result;
      }
    }
  });
  std::this_thread::sleep_for(kLetItBlock);
  CancelPipeIo(pipe.client);
  EXPECT_EQ(writing.Result(), kErrorOperationAborted);
}

// Each operation a cancelled handle refuses, even when it could complete at once.
struct StickyCase {
  const char* operation;
  End end;
  uint32_t (*run)(PipeHandle& pipe);
};

uint32_t ReadSome(PipeHandle& pipe) { return ReadWithin(pipe, kReadSize, kShortWaitMs).error; }

uint32_t WriteSome(PipeHandle& pipe) {
  uint32_t written = 0;
  return WritePipe(pipe, "x", 1, &written, kShortWaitMs);
}

uint32_t Flush(PipeHandle& pipe) { return FlushPipe(pipe, kShortWaitMs); }

uint32_t Connect(PipeHandle& pipe) { return ConnectPipeInstance(pipe, kShortWaitMs); }

const StickyCase kStickyCases[] = {
    {"read", End::kServer, ReadSome},   {"read", End::kClient, ReadSome},
    {"write", End::kServer, WriteSome}, {"write", End::kClient, WriteSome},
    {"flush", End::kServer, Flush},     {"flush", End::kClient, Flush},
};

TEST(PipeTimeouts, CancelIsStickyForEveryLaterOperation) {
  for (const StickyCase& sticky : kStickyCases) {
    SCOPED_TRACE(std::string(sticky.operation) + " on the " + NameOf(sticky.end));
    ConnectedPipe pipe;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("sticky"), &pipe));
    // Something is waiting to be read and there is room to write: only the cancel can fail it.
    ASSERT_EQ(WriteAll(PeerOf(pipe, sticky.end), TextBytes("ready")), kErrorSuccess);
    ASSERT_EQ(WriteAll(EndOf(pipe, sticky.end), TextBytes("written")), kErrorSuccess);
    CancelPipeIo(EndOf(pipe, sticky.end));
    EXPECT_EQ(sticky.run(EndOf(pipe, sticky.end)), kErrorOperationAborted);
    EXPECT_EQ(sticky.run(EndOf(pipe, sticky.end)), kErrorOperationAborted);
  }
}

TEST(PipeTimeouts, CancelledInstanceTakesNoClient) {
  const std::u16string name = test::UniquePipeName16("sticky-connect");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance), kErrorSuccess);
  PipeHandle client;
  ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
  CancelPipeIo(instance);
  EXPECT_EQ(Connect(instance), kErrorOperationAborted);
  EXPECT_EQ(Connect(instance), kErrorOperationAborted);

  PipeHandle other;
  ASSERT_EQ(CreatePipeInstance(name, &other), kErrorSuccess);
  if (PipeInstancesShareAQueue()) {
    // The queued client is still there for an instance that was not cancelled.
    ExpectTakesClient(other, client, "to the other");
  } else {
    // A Win32 client belongs to the instance it opened; a new client finds the other one.
    client.Close();
    instance.Close();
    PipeHandle next;
    ASSERT_EQ(OpenPipe(name, &next), kErrorSuccess);
    ExpectTakesClient(other, next, "to the other");
  }
}

TEST(PipeTimeouts, FirstInstanceIsRefusedWhileTheNameIsServed) {
  const std::u16string name = test::UniquePipeName16("first");
  PipeHandle first;
  ASSERT_EQ(CreatePipeInstance(name, &first, true), kErrorSuccess);
  PipeHandle refused;
  EXPECT_EQ(CreatePipeInstance(name, &refused, true), kErrorAccessDenied);
  EXPECT_FALSE(refused.IsValid());
  // Later instances of the same server join without the flag.
  PipeHandle second;
  EXPECT_EQ(CreatePipeInstance(name, &second), kErrorSuccess);
  first.Close();
  EXPECT_EQ(CreatePipeInstance(name, &refused, true), kErrorAccessDenied);
}

TEST(PipeTimeouts, RemovedNameIsNotFoundAtOnce) {
  const std::u16string name = test::UniquePipeName16("removed");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance, true), kErrorSuccess);
  instance.Close();
  RemovePipeName(name);
  PipeHandle client;
  EXPECT_EQ(OpenPipe(name, &client), kErrorFileNotFound);
  EXPECT_EQ(WaitForPipe(name, kShortWaitMs), kErrorFileNotFound);

  // The name is free for a new server at once.
  ASSERT_EQ(CreatePipeInstance(name, &instance, true), kErrorSuccess);
  ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
}

TEST(PipeTimeouts, InstanceIsReusedForClientAfterClient) {
  const std::u16string name = test::UniquePipeName16("reuse");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance, true), kErrorSuccess);
  for (const char* text : {"first client", "second client", "third client"}) {
    SCOPED_TRACE(text);
    // The instance waits first: a disconnected Win32 instance takes no client until then.
    std::future<uint32_t> connected = std::async(
        std::launch::async, [&] { return ConnectPipeInstance(instance, kShortWaitMs * 100); });
    PipeHandle client;
    uint32_t opened = OpenPipe(name, &client);
    for (int attempt = 0; opened == kErrorPipeBusy && attempt < 100; ++attempt) {
      WaitForPipe(name, kShortWaitMs);
      opened = OpenPipe(name, &client);
    }
    ASSERT_EQ(opened, kErrorSuccess);
    ASSERT_TRUE(test::IsConnectResult(connected.get()));
    ASSERT_EQ(WriteAll(client, TextBytes(text)), kErrorSuccess);
    EXPECT_EQ(ReadWithin(instance, kReadSize, kShortWaitMs * 100).bytes, TextBytes(text));
    EXPECT_EQ(DisconnectPipeInstance(instance), kErrorSuccess);
    EXPECT_TRUE(test::IsClientEndOfPipe(ReadWithin(client, kReadSize, kShortWaitMs * 100).error));
  }
  EXPECT_EQ(ConnectPipeInstance(instance, 0), kErrorTimeout);
}

TEST(PipeTimeouts, BudgetLeavesRoomForConnections) { EXPECT_GT(ConnectionBudget(), 0u); }

}  // namespace
}  // namespace sealpipe::platform
