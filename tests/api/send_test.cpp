// sealpipe_send and sealpipe_send_command: every error number from its real cause, time-outs
// that hold against servers that do not take a message, and texts that keep their NULs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "api/api_support.h"
#include "codec/message_limits.h"
#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/message_builder.h"
#include "support/scripted_pipe_server.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test {
namespace {

using Clock = std::chrono::steady_clock;

// A server of the name that never takes a client's message: its instance exists and is never
// served, so a client connects and writes into the buffer, and then waits.
class ServerThatNeverReads {
 public:
  explicit ServerThatNeverReads(const std::string& name) {
    error_ = platform::CreatePipeInstance(Ascii16(name), &instance_);
  }
  uint32_t error() const { return error_; }

 private:
  platform::PipeHandle instance_;
  uint32_t error_ = 0;
};

struct BadArgumentCase {
  const char* name;
  uint32_t (*call)(const std::string& served_name);
};

void PrintTo(const BadArgumentCase& param, std::ostream* out) { *out << param.name; }

class BadArgumentTest : public testing::TestWithParam<BadArgumentCase> {};

TEST_P(BadArgumentTest, GivesBadArgumentWithoutTouchingAnyPipe) {
  HandlerRecord record;
  const std::string name = UniquePipeName("args");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  EXPECT_EQ(GetParam().call(name), platform::kErrorInvalidParameter);
  sealpipe_server_stop(server);
  EXPECT_EQ(record.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, BadArgumentTest,
    testing::Values(
        BadArgumentCase{
            "SendWithoutName",
            [](const std::string&) { return sealpipe_send(nullptr, 1, 1, "x", 1, 1000, nullptr); }},
        BadArgumentCase{"SendNullPayloadWithASize",
                        [](const std::string& name) {
                          return sealpipe_send(name.c_str(), 1, 1, nullptr, 3, 1000, nullptr);
                        }},
        BadArgumentCase{
            "CommandWithoutName",
            [](const std::string&) { return sealpipe_send_command(nullptr, 1, "x", 1, 1000); }},
        BadArgumentCase{"CommandNullTextWithASize",
                        [](const std::string& name) {
                          return sealpipe_send_command(name.c_str(), 1, nullptr, 2, 1000);
                        }},
        BadArgumentCase{"StartWithoutServerSlot",
                        [](const std::string&) {
                          return sealpipe_server_start(UniquePipeName("slot").c_str(), nullptr,
                                                       nullptr, nullptr);
                        }},
        BadArgumentCase{"StartWithoutName",
                        [](const std::string&) {
                          sealpipe_server* server = nullptr;
                          return sealpipe_server_start(nullptr, nullptr, nullptr, &server);
                        }}),
    [](const testing::TestParamInfo<BadArgumentCase>& info) { return info.param.name; });

class InvalidNameTest : public testing::TestWithParam<const char*> {};

TEST_P(InvalidNameTest, IsRefusedByEveryFunction) {
  const char* name = GetParam();
  sealpipe_server* server = nullptr;
  EXPECT_EQ(sealpipe_server_start(name, nullptr, nullptr, &server), platform::kErrorInvalidName);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(sealpipe_send(name, 1, 1, "x", 1, 1000, nullptr), platform::kErrorInvalidName);
  EXPECT_EQ(sealpipe_send_command(name, 1, "x", 1, 1000), platform::kErrorInvalidName);
}

INSTANTIATE_TEST_SUITE_P(Names, InvalidNameTest,
                         testing::Values("not-a-pipe", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b",
                                         "\\\\.\\pipe\\..\\up"
#if !defined(_WIN32)
                                         // Not UTF-8: it could only become a name it is not.
                                         ,
                                         "\\\\.\\pipe\\bad\xff\xfe", "\\\\.\\pipe\\bad\xe0\x80\x80"
#endif
                                         ));

TEST(SendErrors, NoServerGivesFileNotFoundAtOnce) {
  const std::string name = UniquePipeName("nobody");
  EXPECT_EQ(sealpipe_send(name.c_str(), 1, 1, "x", 1, 5000, nullptr), platform::kErrorFileNotFound);
  EXPECT_EQ(sealpipe_send_command(name.c_str(), 1, "x", 1, 5000), platform::kErrorFileNotFound);
}

TEST(SendErrors, AReplyThatFailsTheCheckGivesInvalidDataAndNoText) {
  const std::string name = UniquePipeName("foreign");
  ScriptedPipeServer::Script script;
  script.read = ScriptedPipeServer::RequestRead::kFramed;
  script.reply_pieces = {PackMessageWithCredential(u"Another1.2.3.4", 7, 1, u"forged")};
  ScriptedPipeServer peer(Ascii16(name), script);
  ASSERT_EQ(peer.creation_error(), 0u);
  char* reply = reinterpret_cast<char*>(1);
  EXPECT_EQ(sealpipe_send(name.c_str(), 7, 1, "hi", 2, 10000, &reply), platform::kErrorInvalidData);
  EXPECT_EQ(reply, nullptr);
  ASSERT_TRUE(peer.WaitUntilDone());
}

TEST(SendErrors, AServerThatClosesDuringTheWriteGivesABrokenConnection) {
  const std::string name = UniquePipeName("closes");
  ScriptedPipeServer::Script script;
  script.read = ScriptedPipeServer::RequestRead::kOnce;
  script.ending = ScriptedPipeServer::Ending::kClose;
  ScriptedPipeServer peer(Ascii16(name), script);
  ASSERT_EQ(peer.creation_error(), 0u);
  // Far more than any pipe buffers, so that the write is still going when the server leaves.
  const std::string large(4 * 1024 * 1024, 'L');
  const uint32_t result =
      sealpipe_send(name.c_str(), 7, 1, large.data(), large.size(), 10000, nullptr);
  EXPECT_TRUE(result == platform::kErrorBrokenPipe || result == platform::kErrorNoData ||
              result == platform::kErrorPipeNotConnected)
      << result;
  ASSERT_TRUE(peer.WaitUntilDone());
}

TEST(SendReplies, AReplyingServersTextComesBackAndEmptyRepliesAreNull) {
  const std::string name = UniquePipeName("replies");
  ScriptedPipeServer::Script script;
  script.read = ScriptedPipeServer::RequestRead::kFramed;
  script.reply_pieces = {PackOwnMessage(7, 1, u"pong")};
  {
    ScriptedPipeServer peer(Ascii16(name), script);
    char* reply = nullptr;
    ASSERT_EQ(sealpipe_send(name.c_str(), 7, 1, "ping", 4, 10000, &reply), 0u);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "pong");
    ReleaseIPC(reply);
    ASSERT_TRUE(peer.WaitUntilDone());
  }
  HandlerRecord record;
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  char* reply = reinterpret_cast<char*>(1);
  EXPECT_EQ(sealpipe_send(name.c_str(), 7, 2, "ping", 4, 10000, &reply), 0u);
  EXPECT_EQ(reply, nullptr);  // sealpipe's own server never replies
  sealpipe_server_stop(server);
}

// A reply that declares more than the message limit is refused on its header: the sender stops
// reading there, so the rest of what the server streams is never taken in.
TEST(SendReplies, AReplyAboveTheMessageLimitIsRefusedOnItsHeader) {
  for (const bool compatible : {false, true}) {
    SCOPED_TRACE(compatible ? "IPCClientSend" : "sealpipe_send");
    const std::string name = UniquePipeName("hugereply");
    ScriptedPipeServer::Script script;
    script.read = ScriptedPipeServer::RequestRead::kFramed;
    std::vector<uint8_t> header = {0x00, 0x00, 0x00, 0x80, 7};  // declares 2 GiB
    script.reply_pieces.push_back(header);
    for (int piece = 0; piece < 64; ++piece) {
      script.reply_pieces.emplace_back(1024 * 1024, static_cast<uint8_t>(piece));
    }
    script.ending = ScriptedPipeServer::Ending::kClose;
    ScriptedPipeServer peer(Ascii16(name), script);
    ASSERT_EQ(peer.creation_error(), 0u);
    if (compatible) {
      EXPECT_EQ(IPCClientSend(name.c_str(), 7, 1, "ping"), nullptr);
    } else {
      char* reply = nullptr;
      EXPECT_EQ(sealpipe_send(name.c_str(), 7, 1, "ping", 4, 10000, &reply),
                platform::kErrorInvalidData);
      EXPECT_EQ(reply, nullptr);
    }
    ASSERT_TRUE(peer.WaitUntilDone());
    // 64 MiB cannot all have been taken by a client that stopped after the header.
    ASSERT_FALSE(peer.write_errors().empty());
    EXPECT_NE(peer.write_errors().back(), 0u);
  }
}

// A time-out covers the whole send, preparing a large message included, and a send cut off in
// the middle of its write reaches no handler, not even as a failed check.
TEST(SendTimeouts, ALargeSendThatTimesOutMidWayReachesNoHandler) {
  HandlerRecord record;
  const std::string name = UniquePipeName("cutoff");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  const std::string large(4 * 1024 * 1024, 'T');
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(sealpipe_send(name.c_str(), 3, 3, large.data(), large.size(), 1, nullptr),
              platform::kErrorTimeout);
  }
  ASSERT_EQ(sealpipe_send(name.c_str(), 3, 4, "whole", 5, 10000, nullptr), 0u);
  // Whatever the server still holds of the cut sends ends with the stop.
  sealpipe_server_stop(server);
  const std::vector<ReceivedByHandler> handled = record.Messages();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].value, 4);
}

struct TimeoutCase {
  const char* name;
  uint32_t (*call)(const std::string& name, uint32_t timeout_ms);
};

void PrintTo(const TimeoutCase& param, std::ostream* out) { *out << param.name; }

class TimeoutTest : public testing::TestWithParam<TimeoutCase> {};

// The time-out is checked by its result, not by a stopwatch: without it the call would wait
// for ever on this server. It must not fire before its time either.
TEST_P(TimeoutTest, AgainstAServerThatNeverReadsEndsWithTimedOut) {
  constexpr uint32_t kTimeoutMs = 400;
  const std::string name = UniquePipeName("timeout");
  ServerThatNeverReads server(name);
  ASSERT_EQ(server.error(), 0u);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(GetParam().call(name, kTimeoutMs), platform::kErrorTimeout);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, static_cast<long long>(kTimeoutMs) - 1);
  RecordProperty("waited_ms", std::to_string(waited));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TimeoutTest,
    testing::Values(TimeoutCase{"SendWaitingForTheClose",
                                [](const std::string& name, uint32_t timeout_ms) {
                                  return sealpipe_send(name.c_str(), 1, 1, "x", 1, timeout_ms,
                                                       nullptr);
                                }},
                    TimeoutCase{"CommandWhoseTextIsNeverRead",
                                [](const std::string& name, uint32_t timeout_ms) {
                                  const std::string text(2 * 1024 * 1024, 't');
                                  return sealpipe_send_command(name.c_str(), 5, text.data(),
                                                               text.size(), timeout_ms);
                                }}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

TEST(SendTimeouts, ASlowHandlerMakesTheSenderTimeOutNotWaitForIt) {
  struct Slow {
    static void Handler(void*, uint8_t, int32_t, const char*, size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
  };
  const std::string name = UniquePipeName("slow");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), Slow::Handler, nullptr, &server), 0u);
  EXPECT_EQ(sealpipe_send(name.c_str(), 1, 1, "x", 1, 200, nullptr), platform::kErrorTimeout);
  sealpipe_server_stop(server);
}

TEST(Payloads, EmbeddedNulsReachTheHandlerWithTheirSize) {
  HandlerRecord record;
  const std::string name = UniquePipeName("nuls");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  const std::string payload("a\0b\0", 4);
  const std::string command_text("\0x\0y", 4);
  ASSERT_EQ(sealpipe_send(name.c_str(), 7, 8, payload.data(), payload.size(), 10000, nullptr), 0u);
  ASSERT_EQ(sealpipe_send_command(name.c_str(), 9, command_text.data(), command_text.size(), 10000),
            0u);
  ASSERT_EQ(sealpipe_send(name.c_str(), 7, 10, nullptr, 0, 10000, nullptr), 0u);
  ASSERT_TRUE(record.WaitForCount(3));
  sealpipe_server_stop(server);
  // A command returns once the server has read it, not once its handler ran: the next send
  // may be handed over first. Messages are told apart by their values.
  std::vector<ReceivedByHandler> messages = record.Messages();
  ASSERT_EQ(messages.size(), 3u);
  std::sort(
      messages.begin(), messages.end(),
      [](const ReceivedByHandler& a, const ReceivedByHandler& b) { return a.value < b.value; });
  EXPECT_EQ(messages[0].text, payload);
  EXPECT_EQ(messages[0].type, 7);
  EXPECT_EQ(messages[1].text, command_text);
  EXPECT_EQ(messages[1].type, 6);
  EXPECT_EQ(messages[1].value, 9);
  EXPECT_EQ(messages[2].text, "");
  for (const ReceivedByHandler& message : messages) EXPECT_TRUE(message.terminated);
}

// Address space of `size` bytes of which not one can be read: a text the library must refuse
// without looking at it.
class UnreadableText {
 public:
  explicit UnreadableText(size_t size) : size_(size) {
#if defined(_WIN32)
    bytes_ = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
#else
    bytes_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes_ == MAP_FAILED) bytes_ = nullptr;
#endif
  }
  ~UnreadableText() {
    if (bytes_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(bytes_, 0, MEM_RELEASE);
#else
    munmap(bytes_, size_);
#endif
  }
  const char* data() const { return static_cast<const char*>(bytes_); }
  size_t size() const { return size_; }

 private:
  void* bytes_ = nullptr;
  size_t size_;
};

// What decides is what a text converts to, never its bytes alone: a text too long for any
// message whatever it holds is refused before a byte of it is read, one with a unit more than
// a message holds before it is converted, and one of more bytes than the limit whose units fit
// is sent.
TEST(SendLimits, ATextIsRefusedOnlyWhenItsMessageCannotFit) {
  HandlerRecord record;
  const std::string name = UniquePipeName("limits");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);

  const UnreadableText unreadable(kMaxAnsiTextBytes + 1);
  ASSERT_NE(unreadable.data(), nullptr);
  EXPECT_EQ(sealpipe_send(name.c_str(), 7, 1, unreadable.data(), unreadable.size(), 10000, nullptr),
            platform::kErrorInvalidParameter);
  EXPECT_EQ(sealpipe_send_command(name.c_str(), 2, unreadable.data(), unreadable.size(), 10000),
            platform::kErrorInvalidParameter);
  const std::string one_unit_too_many(kMaxPayloadUnits + 1, 'u');
  EXPECT_EQ(sealpipe_send(name.c_str(), 7, 3, one_unit_too_many.data(), one_unit_too_many.size(),
                          10000, nullptr),
            platform::kErrorInvalidParameter);

  // Three bytes a unit in UTF-8; a code page with no such character makes it one byte a unit,
  // and then the case says nothing.
  const std::string wide_characters =
      WideToAnsiWhole(std::u16string(kMaxPayloadUnits - 4096, u'\u4e2d'));
  if (wide_characters.size() > kMaxMessageBytes) {
    EXPECT_EQ(sealpipe_send(name.c_str(), 7, 4, wide_characters.data(), wide_characters.size(),
                            30000, nullptr),
              0u);
    ASSERT_TRUE(record.WaitForCount(1));
  }
  sealpipe_server_stop(server);
  const std::vector<ReceivedByHandler> messages = record.Messages();
  for (const ReceivedByHandler& message : messages) {
    EXPECT_EQ(message.value, 4) << "a refused text was sent";
    EXPECT_TRUE(message.text == wide_characters) << message.text.size() << " bytes arrived";
  }
}

}  // namespace
}  // namespace sealpipe::test
