// The pipe client transport: NamedPipesClient::Connect, WriteMessage and ReadFramedMessage,
// each against a server made straight from the platform layer, so that a test decides exactly
// what the other end does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/named_pipe_client.h"
#include "platform/platform.h"
#include "support/busy_pipe.h"
#include "support/message_builder.h"
#include "support/pseudo_random_bytes.h"
#include "support/raw_pipe_client.h"
#include "support/scripted_pipe_server.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"

namespace sealpipe {
namespace {

using Pipe_ContextMenus::NamedPipesClient;
using Pipe_ContextMenus::ReadFramedMessage;
using Pipe_ContextMenus::WriteMessage;
using test::ScriptedPipeServer;

constexpr char kBusyTimeoutLine[] = "Could not open pipe: 10 second wait timed out.";

// A reply of `size` bytes whose first four declare `declared`.
std::vector<uint8_t> Reply(size_t size, uint32_t declared, uint32_t seed) {
  std::vector<uint8_t> bytes = test::PseudoRandomBytes(size, seed);
  if (size >= 4) test::SetUint32LeAt(bytes, 0, declared);
  return bytes;
}

// A reply of `size` bytes declaring `declared`, cut into writes at the given offsets.
std::vector<std::vector<uint8_t>> ReplyInPieces(size_t size, uint32_t declared,
                                                std::vector<size_t> cuts, uint32_t seed) {
  const std::vector<uint8_t> bytes = Reply(size, declared, seed);
  std::vector<std::vector<uint8_t>> pieces;
  size_t start = 0;
  cuts.push_back(size);
  for (size_t cut : cuts) {
    pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                        bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    start = cut;
  }
  return pieces;
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t>& piece : pieces) {
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  return joined;
}

// ---------------------------------------------------------------------------------------------
// Connect

struct ConnectFailureCase {
  const char* name;
  std::u16string pipe;  // empty: a fresh name that no server serves
  std::string expected_output;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ConnectFailureCase& param, std::ostream* out) { *out << param.name; }

class ConnectFailureTest : public testing::TestWithParam<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, PrintsTheErrorAndGivesUpWithoutWaiting) {
  const ConnectFailureCase& param = GetParam();
  NamedPipesClient client(param.pipe.empty() ? test::UniquePipeName16("missing") : param.pipe);
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  EXPECT_FALSE(client.Connect());
  // Only the open's own error: a busy wait would have added the time-out text.
  EXPECT_EQ(capture.Stop(), param.expected_output);
  EXPECT_FALSE(client.pipe().IsValid());
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, ConnectFailureTest,
    testing::Values(
        ConnectFailureCase{"NoServer", u"", "Could not open pipe. GLE=2\n"},
        ConnectFailureCase{"EmptyOwnName", u"\\\\.\\pipe\\", "Could not open pipe. GLE=123\n"},
        ConnectFailureCase{"NotAPipePath", u"plain-file-name", "Could not open pipe. GLE=123\n"},
        ConnectFailureCase{"DotDotComponent", u"\\\\.\\pipe\\..\\escape",
                           "Could not open pipe. GLE=123\n"}),
    [](const testing::TestParamInfo<ConnectFailureCase>& info) { return info.param.name; });

TEST(NamedPipesClientConnect, OpensAWaitingInstanceForWritingAndReading) {
  const std::u16string name = test::UniquePipeName16("open");
  const std::vector<uint8_t> request = Reply(30, 30, 1);
  const std::vector<uint8_t> reply = Reply(25, 25, 2);
  ScriptedPipeServer server(name, {ScriptedPipeServer::RequestRead::kFramed, {reply}});
  ASSERT_EQ(server.creation_error(), platform::kErrorSuccess);

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  NamedPipesClient client(name);
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(client.pipe().IsValid());
  EXPECT_TRUE(WriteMessage(client.pipe(), request));
  EXPECT_EQ(ReadFramedMessage(client.pipe()), reply);
  client.pipe().Close();
  EXPECT_EQ(capture.Stop(), "");

  ASSERT_TRUE(server.WaitUntilDone());
  EXPECT_EQ(server.request(), request);
}

// The premise of the busy tests: the pipe was set up and an open is now refused as busy.
void CheckIsBusy(const test::BusyPipe& busy) {
  ASSERT_EQ(busy.setup_error(), platform::kErrorSuccess);
  platform::PipeHandle probe;
  ASSERT_EQ(platform::OpenPipe(busy.name(), &probe), platform::kErrorPipeBusy);
}

TEST(NamedPipesClientConnect, WaitsWhileBusyAndSucceedsOnceAnInstanceFrees) {
  test::BusyPipe busy(test::UniquePipeName16("busy"));
  ASSERT_NO_FATAL_FAILURE(CheckIsBusy(busy));

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  NamedPipesClient client(busy.name());
  bool connected = false;
  std::thread connecting([&] { connected = client.Connect(); });
  // Give Connect the chance to meet the busy pipe before it frees; should it start late, it
  // merely opens at once, and the outcome is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(busy.Free(), platform::kErrorSuccess);
  connecting.join();

  EXPECT_TRUE(connected);
  EXPECT_TRUE(client.pipe().IsValid());
  EXPECT_TRUE(WriteMessage(client.pipe(), Reply(13, 13, 3)));
  client.pipe().Close();
  EXPECT_EQ(capture.Stop(), "");
}

TEST(NamedPipesClientConnect, GivesUpAfterTenSecondsOfBusy) {
  test::BusyPipe busy(test::UniquePipeName16("busy-timeout"));
  ASSERT_NO_FATAL_FAILURE(CheckIsBusy(busy));

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  NamedPipesClient client(busy.name());
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(capture.Stop(), kBusyTimeoutLine);
}

// ---------------------------------------------------------------------------------------------
// WriteMessage

class WriteMessageSizeTest : public testing::TestWithParam<size_t> {};

TEST_P(WriteMessageSizeTest, WritesEveryByte) {
  const std::u16string name = test::UniquePipeName16("write");
  ScriptedPipeServer server(name, {ScriptedPipeServer::RequestRead::kUntilFailure, {}});
  ASSERT_EQ(server.creation_error(), platform::kErrorSuccess);
  const std::vector<uint8_t> message = test::PseudoRandomBytes(GetParam(), 5);

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  NamedPipesClient client(name);
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(WriteMessage(client.pipe(), message));
  client.pipe().Close();
  EXPECT_EQ(capture.Stop(), "");

  ASSERT_TRUE(server.WaitUntilDone());
  EXPECT_EQ(server.request(), message);
  EXPECT_TRUE(test::IsPeerGone(server.request_end_error())) << server.request_end_error();
}

// Around the 4096-byte pipe buffers, and past the largest socket record of the Linux backend.
INSTANTIATE_TEST_SUITE_P(Sizes, WriteMessageSizeTest,
                         testing::Values(1, 13, 4096, 4097, 70000, 300000));

TEST(WriteMessage, EmptyMessageSucceedsWithoutWriting) {
  const std::u16string name = test::UniquePipeName16("write-empty");
  ScriptedPipeServer server(name, {ScriptedPipeServer::RequestRead::kUntilFailure, {}});
  ASSERT_EQ(server.creation_error(), platform::kErrorSuccess);

  NamedPipesClient client(name);
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(WriteMessage(client.pipe(), {}));
  client.pipe().Close();

  ASSERT_TRUE(server.WaitUntilDone());
  EXPECT_TRUE(server.request().empty());
  // A zero-length write would have reached the server as a successful read of nothing.
  EXPECT_EQ(server.empty_request_reads(), 0u);
  EXPECT_TRUE(test::IsPeerGone(server.request_end_error())) << server.request_end_error();
}

TEST(WriteMessage, ServerThatClosesDuringTheWriteGivesFalseWithoutAConsoleLine) {
  const std::u16string name = test::UniquePipeName16("write-broken");
  // One read shows that the write has begun; the server then closes under it. The message is
  // far larger than any pipe or socket buffer, so the write is still going on at that point.
  ScriptedPipeServer server(
      name, {ScriptedPipeServer::RequestRead::kOnce, {}, ScriptedPipeServer::Ending::kClose});
  ASSERT_EQ(server.creation_error(), platform::kErrorSuccess);
  NamedPipesClient client(name);
  ASSERT_TRUE(client.Connect());

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  EXPECT_FALSE(WriteMessage(client.pipe(), test::PseudoRandomBytes(4 << 20, 6)));
  client.pipe().Close();
  EXPECT_EQ(capture.Stop(), "");
  ASSERT_TRUE(server.WaitUntilDone());
  EXPECT_FALSE(server.request().empty());
}

struct GoneServerCase {
  const char* name;
  ScriptedPipeServer::Ending ending;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GoneServerCase& param, std::ostream* out) { *out << param.name; }

class WriteToGoneServerTest : public testing::TestWithParam<GoneServerCase> {};

// Which error a write meets after the server has gone differs by system (Win32 says "being
// closed" or "not connected", a socket says broken pipe), and so does whether it is printed;
// failing is what every caller relies on.
TEST_P(WriteToGoneServerTest, GivesFalse) {
  const std::u16string name = test::UniquePipeName16("write-gone");
  ScriptedPipeServer server(name, {ScriptedPipeServer::RequestRead::kNone, {}, GetParam().ending});
  ASSERT_EQ(server.creation_error(), platform::kErrorSuccess);
  NamedPipesClient client(name);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(server.WaitUntilDone());

  EXPECT_FALSE(WriteMessage(client.pipe(), test::PseudoRandomBytes(100, 7)));
  client.pipe().Close();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WriteToGoneServerTest,
    testing::Values(GoneServerCase{"Closed", ScriptedPipeServer::Ending::kClose},
                    GoneServerCase{"FlushedDisconnectedClosed",
                                   ScriptedPipeServer::Ending::kFlushDisconnectClose}),
    [](const testing::TestParamInfo<GoneServerCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// ReadFramedMessage

struct ReplyCase {
  const char* name;
  std::vector<std::vector<uint8_t>> pieces;  // the server's writes
  size_t expected_size;                      // the reply returned is the first bytes written
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase& param, std::ostream* out) { *out << param.name; }

class ReadFramedMessageTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReadFramedMessageTest, ReturnsTheReply) {
  const ReplyCase& param = GetParam();
  const std::u16string name = test::UniquePipeName16("reply");
  ScriptedPipeServer server(name, {ScriptedPipeServer::RequestRead::kNone, param.pieces});
  ASSERT_EQ(server.creation_error(), platform::kErrorSuccess);

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  NamedPipesClient client(name);
  ASSERT_TRUE(client.Connect());
  const std::vector<uint8_t> reply = ReadFramedMessage(client.pipe());
  client.pipe().Close();
  EXPECT_EQ(capture.Stop(), "");

  const std::vector<uint8_t> written = Joined(param.pieces);
  ASSERT_LE(param.expected_size, written.size());
  EXPECT_EQ(reply, std::vector<uint8_t>(written.begin(), written.begin() + param.expected_size));
  ASSERT_TRUE(server.WaitUntilDone());
  for (uint32_t error : server.write_errors()) EXPECT_EQ(error, platform::kErrorSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadFramedMessageTest,
    testing::Values(
        ReplyCase{"OneWrite", ReplyInPieces(30, 30, {}, 10), 30},
        ReplyCase{"TwoAndFortyBytesDeclaringFortyTwo", ReplyInPieces(42, 42, {2}, 11), 42},
        ReplyCase{"LongerThanDeclaredInOneWrite", ReplyInPieces(16, 10, {}, 12), 16},
        ReplyCase{"LongerThanDeclaredInTheSecondWrite", ReplyInPieces(16, 10, {6}, 13), 16},
        ReplyCase{"LargerThanTheReadBuffer", ReplyInPieces(10000, 10000, {}, 14), 10000},
        ReplyCase{"LargerThanTheReadBufferInThreeWrites",
                  ReplyInPieces(10000, 10000, {3, 5000}, 15), 10000},
        ReplyCase{"ServerClosesWithoutReplying", {}, 0},
        ReplyCase{"ServerClosesBeforeTheDeclaredTotal", ReplyInPieces(20, 100, {}, 16), 20},
        ReplyCase{"ServerClosesBeforeTheLengthIsComplete", ReplyInPieces(3, 0, {}, 17), 3}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sealpipe
