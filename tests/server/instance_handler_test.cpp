// The instance handler: how one connection's request is read, checked and handed to the host
// callback, and how bad input leaves the server serving. Messages are packed by the library's
// own codec and written through the platform layer, so that a test decides how they are cut.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/named_pipe_client.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/message_builder.h"
#include "support/pseudo_random_bytes.h"
#include "support/raw_pipe_client.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe {
namespace {

using test::DeliveredMessage;
using test::Message;

constexpr char kDisconnectLine[] = "InstanceThread: client disconnected.\n";
constexpr char kReadFailedPrefix[] = "InstanceThread ReadFile failed, GLE=";
constexpr char kExitPrefix[] = "InstanceThread exiting. ThreadID=";
constexpr char kConnectedLine[] = "Client connected, creating a processing thread.\n";

std::string ExitLine(uint32_t thread_id) { return kExitPrefix + std::to_string(thread_id) + "\n"; }

std::string Narrow(const std::u16string& ascii) { return std::string(ascii.begin(), ascii.end()); }

DeliveredMessage FailedCheck(uint8_t type) { return Message(type, -1, ""); }

class InstanceHandlerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(capture_.ok()); }

  bool StartServer(MessageCallback callback) {
    name_ = test::UniquePipeName("handler");
    name16_ = test::Ascii16(name_);
    return StartIpcServer(name_.c_str(), callback);
  }

  // Instance handlers print their exit line last, after closing the connection; once `count`
  // lines are there, those handlers have delivered everything they were going to deliver.
  testing::AssertionResult HandlersExited(size_t count) {
    if (capture_.WaitFor(kExitPrefix, count)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "fewer than " << count << " exit lines in:\n"
                                       << capture_.Text();
  }

  static test::CallbackRecorder& recorder() { return test::RecorderSlot(0); }

  test::StdoutCapture capture_;
  std::string name_;
  std::u16string name16_;
};

// ---------------------------------------------------------------------------------------------
// Whole requests, however the client cuts them into writes

struct WholeRequestCase {
  const char* name;
  uint8_t type;
  uint32_t value;
  size_t payload_length;
  std::vector<uint32_t> pieces;  // write sizes; the rest of the message goes in one last write
  size_t minimum_message_size;   // what the case is about, checked before sending
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WholeRequestCase& param, std::ostream* out) { *out << param.name; }

class WholeRequestTest : public InstanceHandlerTest,
                         public testing::WithParamInterface<WholeRequestCase> {};

TEST_P(WholeRequestTest, IsDeliveredOnceWhileTheClientWaitsAndThenClosed) {
  const WholeRequestCase& param = GetParam();
  ASSERT_TRUE(StartServer(test::RecordingCallback(0)));
  const std::u16string payload = test::LongAsciiText(param.payload_length);
  const std::vector<uint8_t> message = test::PackOwnMessage(param.type, param.value, payload);
  ASSERT_GE(message.size(), param.minimum_message_size);

  platform::PipeHandle client;
  ASSERT_EQ(test::OpenWhenServed(name16_, &client), platform::kErrorSuccess);
  ASSERT_EQ(test::WriteInPieces(client, message, param.pieces), platform::kErrorSuccess);

  // The client keeps its end open: the server has to find the end of the request from the
  // declared total alone, and then close the connection itself.
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  ASSERT_TRUE(HandlersExited(1));
  const test::BoundedRead after = test::ReadUntilFailureWithin(std::move(client));
  ASSERT_FALSE(after.timed_out) << "the server did not close the connection";
  EXPECT_TRUE(after.read.bytes.empty());
  EXPECT_TRUE(test::IsPeerGone(after.read.final_error)) << after.read.final_error;

  const std::vector<DeliveredMessage> delivered = recorder().Messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], Message(param.type, static_cast<int32_t>(param.value), Narrow(payload)));
  // The exit line names the thread that ran the callback: one handler per connection.
  const std::string output = capture_.Text();
  EXPECT_EQ(test::CountOccurrences(output, ExitLine(delivered[0].thread_id)), 1u) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WholeRequestTest,
    testing::Values(WholeRequestCase{"OneWrite", 7, 42, 5, {}, 14},
                    WholeRequestCase{"EmptyPayload", 3, 0, 0, {}, 13},
                    WholeRequestCase{"LargerThanTheReadBuffer", 200, 0x7FFFFFFF, 3000, {}, 4097},
                    WholeRequestCase{"FirstPieceHoldsTwoBytes", 7, 42, 20, {2}, 14},
                    WholeRequestCase{"LengthFieldSpreadOverThreeWrites", 7, 42, 20, {1, 2}, 14},
                    WholeRequestCase{
                        "TwoBytesThenMoreThanTheReadBuffer", 7, 42, 6000, {2, 5000}, 9000}),
    [](const testing::TestParamInfo<WholeRequestCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The credential check, as the callback sees it

std::u16string AnotherBuildsCredential() { return test::OwnCredentialText() + u"-other"; }

std::u16string OwnCredentialInAnotherCase() {
  std::u16string text = test::OwnCredentialText();
  for (char16_t& unit : text) {
    if (unit >= u'a' && unit <= u'z') {
      unit = static_cast<char16_t>(unit - u'a' + u'A');
    } else if (unit >= u'A' && unit <= u'Z') {
      unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
  }
  return text;
}

std::u16string NoCredential() { return u""; }

struct CredentialCase {
  const char* name;
  std::u16string (*credential)();
  uint8_t type;
  uint32_t value;
  std::u16string payload;
  DeliveredMessage expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CredentialCase& param, std::ostream* out) { *out << param.name; }

class CredentialTest : public InstanceHandlerTest,
                       public testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialTest, ReachesTheCallbackAsChecked) {
  const CredentialCase& param = GetParam();
  const std::u16string credential = param.credential();
  if (param.credential != test::OwnCredentialText) {
    ASSERT_NE(credential, test::OwnCredentialText());
  }
  ASSERT_TRUE(StartServer(test::RecordingCallback(0)));
  ASSERT_EQ(test::SendAndClose(name16_, test::PackMessageWithCredential(
                                            credential, param.type, param.value, param.payload)),
            platform::kErrorSuccess);

  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  ASSERT_TRUE(HandlersExited(1));
  const std::vector<DeliveredMessage> delivered = recorder().Messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], param.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, CredentialTest,
    testing::Values(CredentialCase{"OwnBuild", test::OwnCredentialText, 7, 42, u"hello",
                                   Message(7, 42, "hello")},
                    CredentialCase{"AnotherBuild", AnotherBuildsCredential, 7, 42, u"hello",
                                   FailedCheck(7)},
                    CredentialCase{"OwnTextInAnotherCase", OwnCredentialInAnotherCase, 8, 1,
                                   u"hello", FailedCheck(8)},
                    CredentialCase{"NoCredential", NoCredential, 9, 42, u"hello", FailedCheck(9)},
                    CredentialCase{"AnotherBuildWithValue120KeepsItsText", AnotherBuildsCredential,
                                   6, 120, u"kept", Message(6, 120, "kept")}),
    [](const testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Bad input: whatever a client sends or fails to send, the server survives it and goes on
// serving.

std::vector<uint8_t> ThreeBytes() { return {0x40, 0x00, 0x00}; }

std::vector<uint8_t> OnlyTheLength() { return {0x04, 0x00, 0x00, 0x00}; }

std::vector<uint8_t> ShorterThanTheFixedFields() {
  std::vector<uint8_t> bytes = test::FixedFields(8, 9, 42, 0);
  bytes.resize(8);
  return bytes;
}

std::vector<uint8_t> DeclaresMoreThanItSends() {
  std::vector<uint8_t> bytes = test::FixedFields(1000, 9, 42, 100);
  const std::vector<uint8_t> some = test::PseudoRandomBytes(20, 1);
  bytes.insert(bytes.end(), some.begin(), some.end());
  return bytes;
}

std::vector<uint8_t> DeclaresAHugeLength() {
  std::vector<uint8_t> bytes = test::FixedFields(0xFFFFFFFF, 9, 42, 0xFFFFFF00);
  const std::vector<uint8_t> some = test::PseudoRandomBytes(50, 2);
  bytes.insert(bytes.end(), some.begin(), some.end());
  return bytes;
}

std::vector<uint8_t> TotalLengthZero() { return test::FixedFields(0, 9, 42, 0); }

std::vector<uint8_t> CredentialPastTheEnd() {
  std::vector<uint8_t> bytes = test::FixedFields(13 + 16, 9, 42, 1000);
  bytes.resize(13 + 16, 0x5A);
  return bytes;
}

std::vector<uint8_t> PayloadLengthBelowZero() {
  // The credential fits in what arrived, but total_length ends before the credential does.
  std::vector<uint8_t> bytes = test::FixedFields(13 + 4, 9, 42, 10);
  bytes.resize(13 + 10, 0x5A);
  return bytes;
}

std::vector<uint8_t> Garbage() {
  std::vector<uint8_t> bytes = test::PseudoRandomBytes(64, 3);
  test::SetUint32LeAt(bytes, 0, 64);
  bytes[4] = 9;
  return bytes;
}

std::vector<uint8_t> GarbageLargerThanTheReadBuffer() {
  std::vector<uint8_t> bytes = test::PseudoRandomBytes(10000, 4);
  test::SetUint32LeAt(bytes, 0, 10000);
  bytes[4] = 9;
  return bytes;
}

std::vector<uint8_t> FirstHalfOfAGoodMessage() {
  std::vector<uint8_t> bytes = test::PackOwnMessage(7, 42, u"cut in half");
  bytes.resize(bytes.size() / 2);
  return bytes;
}

struct BadInputCase {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  // Whether the server's read ends on the client's close rather than on the declared total.
  bool ends_on_close;
  // Whether anything arrived, and so reaches the callback as a failed check of this type.
  bool delivered;
  uint8_t type;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadInputCase& param, std::ostream* out) { *out << param.name; }

class BadInputTest : public InstanceHandlerTest,
                     public testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, IsSurvivedAndTheNextRequestIsDelivered) {
  const BadInputCase& param = GetParam();
  ASSERT_TRUE(StartServer(test::RecordingCallback(0)));
  ASSERT_EQ(test::SendAndClose(name16_, param.bytes()), platform::kErrorSuccess);
  ASSERT_TRUE(HandlersExited(1));

  const std::string output = capture_.Text();
  EXPECT_EQ(test::CountOccurrences(output, kDisconnectLine), param.ends_on_close ? 1u : 0u)
      << output;
  EXPECT_EQ(test::CountOccurrences(output, kReadFailedPrefix), 0u) << output;
  std::vector<DeliveredMessage> delivered = recorder().Messages();
  if (param.delivered) {
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], FailedCheck(param.type));
  } else {
    EXPECT_TRUE(delivered.empty()) << "first: " << delivered.front();
  }

  const size_t before = delivered.size();
  ASSERT_EQ(test::SendAndClose(name16_, test::PackOwnMessage(7, 42, u"still serving")),
            platform::kErrorSuccess);
  ASSERT_TRUE(recorder().WaitForCount(before + 1)) << capture_.Text();
  delivered = recorder().Messages();
  ASSERT_EQ(delivered.size(), before + 1);
  EXPECT_EQ(delivered.back(), Message(7, 42, "still serving"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadInputTest,
    testing::Values(
        BadInputCase{"ThreeBytesThenClose", ThreeBytes, true, true, 0},
        BadInputCase{"OnlyTheLengthField", OnlyTheLength, false, true, 0},
        BadInputCase{"ShorterThanTheFixedFields", ShorterThanTheFixedFields, false, true, 9},
        BadInputCase{"DeclaresMoreThanItSends", DeclaresMoreThanItSends, true, true, 9},
        // Refused as soon as its header arrives, before the client closes.
        BadInputCase{"DeclaresAHugeLengthAndClosesEarly", DeclaresAHugeLength, false, true, 9},
        BadInputCase{"TotalLengthZero", TotalLengthZero, false, true, 9},
        BadInputCase{"CredentialPastTheEnd", CredentialPastTheEnd, false, true, 9},
        BadInputCase{"PayloadLengthBelowZero", PayloadLengthBelowZero, false, true, 9},
        BadInputCase{"Garbage", Garbage, false, true, 9},
        BadInputCase{"GarbageLargerThanTheReadBuffer", GarbageLargerThanTheReadBuffer, false, true,
                     9},
        BadInputCase{"FirstHalfOfAGoodMessage", FirstHalfOfAGoodMessage, true, true, 7}),
    [](const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Connections

TEST_F(InstanceHandlerTest, ClientThatLeavesWithoutWritingGetsNoCallbackAndServingGoesOn) {
  ASSERT_TRUE(StartServer(test::RecordingCallback(0)));
  ASSERT_EQ(test::SendAndClose(name16_, {}), platform::kErrorSuccess);
  ASSERT_TRUE(HandlersExited(1));

  // The disconnect line and the exit line come from the same handler thread, in this order.
  std::vector<std::string> handler_lines;
  for (const std::string& line : test::CompleteLines(capture_.Text())) {
    if (line.rfind("InstanceThread", 0) == 0) handler_lines.push_back(line + "\n");
  }
  ASSERT_EQ(handler_lines.size(), 2u) << capture_.Text();
  EXPECT_EQ(handler_lines[0], kDisconnectLine);
  EXPECT_EQ(handler_lines[1].rfind(kExitPrefix, 0), 0u) << handler_lines[1];
  EXPECT_EQ(recorder().Count(), 0u);

  ASSERT_EQ(test::SendAndClose(name16_, test::PackOwnMessage(7, 42, u"still serving")),
            platform::kErrorSuccess);
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  EXPECT_EQ(recorder().Messages()[0], Message(7, 42, "still serving"));
}

TEST_F(InstanceHandlerTest, NullCallbackReadsTheWholeRequestAndClosesTheConnection) {
  ASSERT_TRUE(StartServer(nullptr));
  // Far more than any pipe or socket buffers: the write can only complete if the server reads
  // the request instead of dropping the connection unread.
  const std::vector<uint8_t> message = test::PackOwnMessage(7, 42, test::LongAsciiText(600000));
  ASSERT_GT(message.size(), 1000000u);

  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    platform::PipeHandle client;
    ASSERT_EQ(test::OpenWhenServed(name16_, &client), platform::kErrorSuccess);
    ASSERT_EQ(test::WriteInPieces(client, message), platform::kErrorSuccess);
    ASSERT_TRUE(HandlersExited(round));
    const test::BoundedRead after = test::ReadUntilFailureWithin(std::move(client));
    ASSERT_FALSE(after.timed_out) << "the server did not close the connection";
    EXPECT_TRUE(after.read.bytes.empty());
    EXPECT_TRUE(test::IsPeerGone(after.read.final_error)) << after.read.final_error;
  }
}

std::atomic<int> g_callbacks_that_saw_both{0};

// Holds its handler until the other request has reached the callback too. With handlers run one
// after another the first would wait out the whole time-out and the count would stay short.
void WaitForTheOtherRequest(uint8_t type, int32_t value, const char* text) {
  test::RecorderSlot(1).Record(type, value, text);
  if (test::RecorderSlot(1).WaitForCount(2)) g_callbacks_that_saw_both.fetch_add(1);
}

TEST_F(InstanceHandlerTest, TwoClientsAreServedInParallel) {
  ASSERT_TRUE(StartServer(WaitForTheOtherRequest));
  platform::PipeHandle first;
  platform::PipeHandle second;
  ASSERT_EQ(test::OpenWhenServed(name16_, &first), platform::kErrorSuccess);
  ASSERT_EQ(test::WriteInPieces(first, test::PackOwnMessage(7, 1, u"first")),
            platform::kErrorSuccess);
  // The first handler is now (or soon) blocked in the callback; the listener must already have
  // a new instance for the second client.
  ASSERT_EQ(test::OpenWhenServed(name16_, &second), platform::kErrorSuccess);
  ASSERT_EQ(test::WriteInPieces(second, test::PackOwnMessage(7, 2, u"second")),
            platform::kErrorSuccess);

  ASSERT_TRUE(HandlersExited(2));
  EXPECT_EQ(g_callbacks_that_saw_both.load(), 2);
  const std::vector<DeliveredMessage> delivered = test::RecorderSlot(1).Messages();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_NE(delivered[0].thread_id, delivered[1].thread_id);
  const std::set<int32_t> values{delivered[0].value, delivered[1].value};
  EXPECT_EQ(values, (std::set<int32_t>{1, 2}));
}

TEST_F(InstanceHandlerTest, ClientsThatCloseRightAfterWritingAreAllDelivered) {
  // Clients this quick can finish before the listener even waits on its new instance (Windows
  // then reports 232 for a connection whose bytes are still there); each counts as a connection.
  // Nothing forces that window, so the burst is long enough to meet it now and then; whether it
  // does changes nothing about what must hold.
  constexpr uint32_t kClients = 50;
  ASSERT_TRUE(StartServer(test::RecordingCallback(0)));
  for (uint32_t i = 0; i < kClients; ++i) {
    ASSERT_EQ(test::SendAndClose(name16_, test::PackOwnMessage(5, i, u"quick")),
              platform::kErrorSuccess)
        << i;
  }
  ASSERT_TRUE(recorder().WaitForCount(kClients)) << capture_.Text();
  ASSERT_TRUE(HandlersExited(kClients));

  std::set<int32_t> values;
  for (const DeliveredMessage& message : recorder().Messages()) {
    EXPECT_EQ(message, Message(5, message.value, "quick"));
    values.insert(message.value);
  }
  EXPECT_EQ(values.size(), kClients);
  EXPECT_EQ(*values.begin(), 0);
  EXPECT_EQ(*values.rbegin(), static_cast<int32_t>(kClients - 1));
  EXPECT_EQ(test::CountOccurrences(capture_.Text(), kConnectedLine), kClients);
}

// Large requests one after another, shorter after longer and longer again: the server hands
// each one's buffers on to the next, and every request arrives with its own bytes only.
TEST_F(InstanceHandlerTest, SuccessiveLargeRequestsEachArriveWithOnlyTheirOwnBytes) {
  struct LargeRequest {
    size_t units;
    char16_t fill;
  };
  // Each above the buffers a thread keeps for itself (4 MiB on the wire).
  constexpr LargeRequest kRequests[] = {
      {3000000, u'a'}, {2400000, u'b'}, {3100000, u'c'}, {2200001, u'd'}};
  ASSERT_TRUE(StartServer(test::RecordingCallback(0)));
  std::vector<std::string> expected;
  for (const LargeRequest& request : kRequests) {
    // A tail of its own, so that a text cut short or run long shows at its end too.
    const std::u16string payload =
        std::u16string(request.units, request.fill) + test::LongAsciiText(100);
    const std::vector<uint8_t> message = test::PackOwnMessage(7, 42, payload);
    ASSERT_GT(message.size(), size_t{4} * 1024 * 1024);
    expected.push_back(Narrow(payload));
    ASSERT_EQ(test::SendAndClose(name16_, message), platform::kErrorSuccess);
    // Its handler has given its buffers back before the next request is sent.
    ASSERT_TRUE(HandlersExited(expected.size()));
  }
  const std::vector<DeliveredMessage> delivered = recorder().Messages();
  ASSERT_EQ(delivered.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(delivered[i].value, 42) << i;
    EXPECT_EQ(delivered[i].text.size(), expected[i].size()) << i;
    EXPECT_TRUE(delivered[i].text == expected[i]) << "request " << i << " arrived altered";
  }
}

TEST_F(InstanceHandlerTest, TransportClientGetsAnEmptyReply) {
  ASSERT_TRUE(StartServer(test::RecordingCallback(0)));
  // Connect gives up at once on a pipe that does not exist yet. A first client that stays
  // connected without writing keeps an instance in existence from now on: the listener's next
  // one follows while this one is still held.
  platform::PipeHandle placeholder;
  ASSERT_EQ(test::OpenWhenServed(name16_, &placeholder), platform::kErrorSuccess);

  Pipe_ContextMenus::NamedPipesClient client(name16_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(Pipe_ContextMenus::WriteMessage(client.pipe(), test::PackOwnMessage(7, 42, u"hi")));
  EXPECT_TRUE(Pipe_ContextMenus::ReadFramedMessage(client.pipe()).empty());
  client.pipe().Close();
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  EXPECT_EQ(recorder().Messages()[0], Message(7, 42, "hi"));
}

}  // namespace
}  // namespace sealpipe
