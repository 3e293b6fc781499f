// sealpipe_serve, sealpipe_reply and sealpipe_request: replies that come back byte for byte,
// what a handler learns of a request (the check as a fact, the sender), a credential per server
// and send, the counters of a server, and an interface that prints nothing unless asked.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sealpipe.h"
#include "sealpipe.hpp"
#include "state/settings.h"
#include "support/message_builder.h"
#include "support/message_log.h"
#include "support/poll_until.h"
#include "support/process_id.h"
#include "support/raw_pipe_client.h"
#include "support/run_together.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sealpipe::test {
namespace {

// Holds its own copies, so a test can look at a request after the handler has returned, whatever
// becomes of the message it was given.
struct SeenRequest {
  uint8_t type;
  int32_t value;
  std::string text;
  int checked;
  uint32_t sender_pid;
  // True when the byte just past the counted text was a NUL, so a handler may also read the text
  // as a C string.
  bool terminated;
};

// A request handler that records what it saw and answers with `reply` (none when empty).
struct Responder : MessageLog<SeenRequest> {
  // Set before Serve is called, because Handle reads it on the server's side without taking a
  // lock.
  std::string reply;
  // Both results hold what the latest request gave and stay 0 while `reply` is empty. Handle
  // writes them before Add, and the test reads them only after it has seen the count.
  uint32_t reply_result = 0;
  uint32_t second_reply_result = 0;

  // Static, so that it fits the C callback type; Serve passes the Responder as the context. Tests
  // take Count() straight after a request returns, so they rely on a request not returning before
  // Add has run.
  static void Handle(void* context, const sealpipe_message* message, sealpipe_call* call) {
    auto* self = static_cast<Responder*>(context);
    if (!self->reply.empty()) {
      self->reply_result = sealpipe_reply(call, self->reply.data(), self->reply.size());
      // Tried on the same call after the first reply. The refusal must leave that first reply in
      // place, which the text the sender gets shows.
      self->second_reply_result = sealpipe_reply(call, "again", 5);
    }
    // The text is built from pointer and size, since a plain C string would end at the first
    // embedded NUL. The index text_size is one past the counted bytes, where the terminator is
    // expected.
    self->Add(SeenRequest{message->type, message->value,
                          std::string(message->text, message->text_size), message->checked,
                          message->sender_pid, message->text[message->text_size] == '\0'});
  }
};

// The struct carries its own size, and a size of 0 is refused as an invalid argument. Only the
// pointer to the credential is stored, so the string must outlive the options; the callers pass
// literals.
sealpipe_options WithCredential(const char* credential, uint32_t timeout_ms = 10000) {
  return sealpipe_options{sizeof(sealpipe_options), credential, timeout_ms};
}

// A server that stops with the test.
struct ServedName {
  explicit ServedName(const std::string& tag) : name(UniquePipeName(tag)) {}
  // Tests declare the Responder before the ServedName. Locals are destroyed in reverse order, so
  // the server stops while the responder its handler writes to still exists.
  ~ServedName() { sealpipe_server_stop(server); }
  // Call it once per object: a second successful call would overwrite `server`, and the first
  // server would no longer be stopped by the destructor.
  uint32_t Serve(Responder* responder, const sealpipe_options* options = nullptr) {
    return sealpipe_serve(name.c_str(), Responder::Handle, responder, options, &server);
  }
  std::string name;
  sealpipe_server* server = nullptr;
};

// An empty `text` alone is ambiguous, as it stands for no reply as well as for a reply of no
// bytes; `null` tells the two apart.
struct Reply {
  uint32_t result;
  std::string text;  // reply_size bytes
  bool null;         // *reply stayed null
};

// Sends type 7 and value 3, which the tests expect to find in the handler's record. The reply is
// copied into a string and released here, so callers own nothing of the library's.
Reply RequestFrom(const std::string& name, const std::string& payload,
                  const sealpipe_options* options = nullptr) {
  char* text = nullptr;
  // Starts at a value no test expects, so the check for 0 below proves that the call wrote the
  // size even when there was no reply.
  size_t size = 99;
  const uint32_t result =
      sealpipe_request(name.c_str(), 7, 3, payload.data(), payload.size(), options, &text, &size);
  Reply reply{result, text != nullptr ? std::string(text, size) : std::string(), text == nullptr};
  if (text != nullptr) {
    // The terminator lies outside the reported size: a reply of 9 bytes has its NUL at index 9.
    EXPECT_EQ(text[size], '\0');
  } else {
    EXPECT_EQ(size, 0u);
  }
  // Comes after the copy into `reply`, which must not refer to the library's buffer once that is
  // released.
  sealpipe_free(text);
  return reply;
}

// An emoji lies outside every ANSI code page and needs a surrogate pair on the wire; the NULs
// must survive both directions.
const std::string kRequestText(
    "ask\0\xF0\x9F\x98\x80 gr\xC3\xBC\xC3\x9F"
    "e",
    17);
// The length is given because the constructor would otherwise stop at the first NUL, after 4
// bytes. The 9 are four for the emoji, a NUL, three letters and a NUL. The 17 of the request text
// count the literal's own terminator as its last byte, so both texts also end in a NUL.
const std::string kReplyText("\xF0\x9F\x8E\x89\0yes\0", 9);

TEST(RequestReply, TextWithNulsAndAnEmojiComesBackByteForByte) {
  Responder responder;
  responder.reply = kReplyText;
  ServedName served("reply");
  ASSERT_EQ(served.Serve(&responder), 0u);

  const Reply reply = RequestFrom(served.name, kRequestText);
  ASSERT_EQ(reply.result, 0u);
  EXPECT_EQ(reply.text, kReplyText);
  ASSERT_EQ(responder.Count(), 1u);
  const SeenRequest seen = responder.Messages()[0];
  EXPECT_EQ(seen.text, kRequestText);
  EXPECT_TRUE(seen.terminated);
  EXPECT_EQ(seen.type, 7);
  EXPECT_EQ(seen.value, 3);
  EXPECT_EQ(seen.checked, 1);
  EXPECT_EQ(responder.reply_result, 0u);
  EXPECT_EQ(responder.second_reply_result, platform::kErrorInvalidParameter)
      << "a second reply must be refused";
}

TEST(RequestReply, AHandlerThatDoesNotReplyGivesSuccessWithNoText) {
  Responder responder;
  ServedName served("noreply");
  ASSERT_EQ(served.Serve(&responder), 0u);
  const Reply reply = RequestFrom(served.name, "x");
  // A missing reply is no error: the result is 0, and only the null pointer shows that the handler
  // stayed silent.
  EXPECT_EQ(reply.result, 0u);
  EXPECT_TRUE(reply.null);
  // Null reply and size pointers are allowed when nothing is wanted back.
  EXPECT_EQ(sealpipe_request(served.name.c_str(), 1, 1, "y", 1, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(responder.Count(), 2u);
}

// Each sender reads its reply through a buffer that one sender's pipe end passes on to the next:
// replies of several 64 KiB records, each read 4096 bytes at a time, reach senders on several
// threads at once, each its own and whole.
TEST(RequestReply, LargeRepliesToSendersOnSeveralThreadsEachComeBackWhole) {
  constexpr int kSenders = 6;
  constexpr int kRequestsEach = 4;
  // The letters are ASCII, so each becomes one 16-bit unit on the wire: 102400 letters make 204800
  // bytes, more than three records of 65536.
  constexpr size_t kTextSize = 100 * 1024;
  ServedName served("echo");
  // Captures nothing, so it converts to the plain function pointer that the C interface takes.
  const sealpipe_request_fn echo = [](void*, const sealpipe_message* message, sealpipe_call* call) {
    sealpipe_reply(call, message->text, message->text_size);
  };
  // Serves directly, because ServedName::Serve would install Responder::Handle. Filling
  // served.server still leaves the stop to the destructor.
  ASSERT_EQ(sealpipe_serve(served.name.c_str(), echo, nullptr, nullptr, &served.server), 0u);
  // Guards `wrong` while the senders run; the check after RunTogether reads it without the lock.
  std::mutex lock;
  std::vector<std::string> wrong;
  RunTogether(kSenders, [&](int sender) {
    for (int request = 0; request < kRequestsEach; ++request) {
      std::string text(kTextSize, static_cast<char>('a' + sender));
      // Sixteen letters give way to a short tag such as "2/3 ", so a text ends up 102388 bytes
      // long. The letter and the tag make each text unique, so a reply delivered to the wrong
      // sender or request is noticed.
      text.replace(0, 16, std::to_string(sender) + "/" + std::to_string(request) + " ");
      const Reply reply = RequestFrom(served.name, text);
      if (reply.result != 0 || reply.text != text) {
        std::lock_guard<std::mutex> guard(lock);
        wrong.push_back(text.substr(0, 16) + ": result " + std::to_string(reply.result) + ", " +
                        std::to_string(reply.text.size()) + " bytes");
      }
    }
  });
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " replies wrong, the first " << wrong.front();
}

TEST(RequestReply, TheSenderPidIsTheSendingProcess) {
  Responder responder;
  ServedName served("pid");
  ASSERT_EQ(served.Serve(&responder), 0u);
  ASSERT_EQ(RequestFrom(served.name, "who").result, 0u);
  ASSERT_EQ(responder.Count(), 1u);
  // Client and server share this process, so the expected number is simply the test's own.
  EXPECT_EQ(responder.Messages()[0].sender_pid, CurrentProcessId());
}

// The reply of a server whose credential is not the sender's does not open for the sender:
// that is a failed check, not a reply.
TEST(Credentials, ForeignCredentialFailsTheCheckBothWays) {
  Responder responder;
  // The handler answers although the request fails its check, so a reply exists that the sender
  // has to reject.
  responder.reply = "secret";
  ServedName served("foreign");
  const sealpipe_options server_options = WithCredential("ProductA1.0.0.0");
  ASSERT_EQ(served.Serve(&responder, &server_options), 0u);

  const sealpipe_options sender_options = WithCredential("ProductB1.0.0.0");
  const Reply reply = RequestFrom(served.name, "hello", &sender_options);
  EXPECT_EQ(reply.result, static_cast<uint32_t>(SEALPIPE_E_CHECK_FAILED));
  EXPECT_TRUE(reply.null);
  ASSERT_EQ(responder.Count(), 1u);
  const SeenRequest seen = responder.Messages()[0];
  // A failed check does not keep the request from the handler. It arrives with value -1 and no
  // text in place of the 3 and "hello" that were sent, so a handler must look at `checked` before
  // it uses the rest.
  EXPECT_EQ(seen.checked, 0);
  EXPECT_EQ(seen.value, -1);
  EXPECT_EQ(seen.text, "");
}

// Two products in one process: each server checks against its own credential, each send seals
// its own, and the build's credential is a third one.
TEST(Credentials, TwoCredentialsInOneProcessEachTalkOnlyToTheirOwn) {
  Responder first_responder;
  Responder second_responder;
  first_responder.reply = "first";
  second_responder.reply = "second";
  ServedName first("cred-a");
  ServedName second("cred-b");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 1
  // of the version would become part of the \xA9.
  const sealpipe_options first_options = WithCredential(
      "First\xC3\xA9"
      "1.2.3.4");
  const sealpipe_options second_options = WithCredential("Second1.2.3.4");
  ASSERT_EQ(first.Serve(&first_responder, &first_options), 0u);
  ASSERT_EQ(second.Serve(&second_responder, &second_options), 0u);

  struct Case {
    const ServedName* server;
    const sealpipe_options* sender;
    uint32_t result;
    std::string reply;
  };
  // The order matters, since the checks at the end go by index. The first server gets rows one,
  // three and five, hence checked 1, 0, 0; the second gets rows two and four, hence 1, 0.
  const Case cases[] = {
      {&first, &first_options, 0, "first"},
      {&second, &second_options, 0, "second"},
      {&first, &second_options, SEALPIPE_E_CHECK_FAILED, ""},
      {&second, &first_options, SEALPIPE_E_CHECK_FAILED, ""},
      {&first, nullptr, SEALPIPE_E_CHECK_FAILED, ""},
  };
  for (const Case& c : cases) {
    const Reply reply = RequestFrom(c.server->name, "q", c.sender);
    EXPECT_EQ(reply.result, c.result) << c.server->name;
    EXPECT_EQ(reply.text, c.reply) << c.server->name;
  }
  const std::vector<SeenRequest> firsts = first_responder.Messages();
  const std::vector<SeenRequest> seconds = second_responder.Messages();
  ASSERT_EQ(firsts.size(), 3u);
  ASSERT_EQ(seconds.size(), 2u);
  EXPECT_EQ(firsts[0].checked, 1);
  EXPECT_EQ(firsts[1].checked, 0);
  EXPECT_EQ(firsts[2].checked, 0);
  EXPECT_EQ(seconds[0].checked, 1);
  EXPECT_EQ(seconds[1].checked, 0);
}

// A damaged seal fails the check as a fact; a sent value of -1 or 120 that passes it is
// checked all the same, which a value alone could not say.
TEST(Checks, DamagedMessagesFailAndUnusualValuesPass) {
  Responder responder;
  ServedName served("damaged");
  ASSERT_EQ(served.Serve(&responder), 0u);

  std::vector<uint8_t> damaged = PackOwnMessage(4, 120, u"text");
  // Flips a single bit and leaves the length alone, so the message still arrives whole and can
  // fail only on its content.
  damaged[13 + 2] ^= 0x40;  // inside the sealed credential
  ASSERT_EQ(SendAndClose(Ascii16(served.name), damaged), 0u);
  // Waiting here keeps the order fixed: the damaged message is recorded before the next one is
  // sent, so it is seen[0] below.
  ASSERT_TRUE(responder.WaitForCount(1));
  ASSERT_EQ(
      sealpipe_request(served.name.c_str(), 5, 0xFFFFFFFFu, "m", 1, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(sealpipe_request(served.name.c_str(), 5, 120, "n", 1, nullptr, nullptr, nullptr), 0u);
  const std::vector<SeenRequest> seen = responder.Messages();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].checked, 0);
  // The message was packed with 120, so the -1 comes from the failed check and not from the
  // sender.
  EXPECT_EQ(seen[0].value, -1);
  EXPECT_EQ(seen[0].text, "");
  EXPECT_EQ(seen[1].checked, 1);
  // 0xFFFFFFFF read as an int32_t is -1, the same value the damaged message shows. Only `checked`
  // tells them apart.
  EXPECT_EQ(seen[1].value, -1);
  EXPECT_EQ(seen[1].text, "m");
  EXPECT_EQ(seen[2].checked, 1);
  EXPECT_EQ(seen[2].value, 120);
}

TEST(Stats, CountAKnownMixOfConnections) {
  Responder responder;
  ServedName served("stats");
  ASSERT_EQ(served.Serve(&responder), 0u);
  const std::u16string name = Ascii16(served.name);

  ASSERT_EQ(RequestFrom(served.name, "good 1").result, 0u);
  ASSERT_EQ(RequestFrom(served.name, "good 2").result, 0u);
  // This responder has no reply set, yet the sender still learns of the failed check; the result
  // does not depend on the handler answering.
  const sealpipe_options foreign = WithCredential("Elsewhere9.9.9.9");
  ASSERT_EQ(RequestFrom(served.name, "foreign", &foreign).result,
            static_cast<uint32_t>(SEALPIPE_E_CHECK_FAILED));
  // Declares one byte more than the limit: refused after its fixed fields.
  ASSERT_EQ(SendAndClose(name, FixedFields(kMaxMessageBytes + 1, 1, 1, 0)), 0u);
  // Connects and says nothing until the request deadline ends it.
  platform::PipeHandle idle;
  // The handle stays open until the test ends, so it is the server that has to end this
  // connection, not the client.
  ASSERT_EQ(OpenWhenServed(name, &idle), 0u);

  sealpipe_server_stats stats{};
  // Must be set before the call, which refuses a size too small for the counters, as the end of
  // this test shows.
  stats.size = sizeof(stats);
  // The server ends the oversized and the idle connection in its own time and nothing reports that
  // to the test, so the counters are polled until both have been counted.
  ASSERT_TRUE(PollUntil([&] {
    EXPECT_EQ(sealpipe_server_get_stats(served.server, &stats), 0u);
    return stats.timed_out == 1 && stats.too_large == 1;
  })) << "timed_out "
      << stats.timed_out << " too_large " << stats.too_large;
  EXPECT_EQ(stats.size, sizeof(stats));
  EXPECT_EQ(stats.delivered, 2u);
  EXPECT_EQ(stats.failed_checks, 1u);
  EXPECT_EQ(stats.shed, 0u);
  EXPECT_EQ(stats.refused_peers, 0u);
  EXPECT_EQ(stats.handlers_now, 0u);
  // The requests were sent one after another, so no two handlers overlapped, and the oversized and
  // idle connections added none.
  EXPECT_EQ(stats.handlers_peak, 1u);
  // The handler ran for the two good requests and the foreign one, while `delivered` counts just
  // the two that passed. The five connections thus split into 2 delivered, 1 failed, 1 too large
  // and 1 timed out.
  EXPECT_EQ(responder.Count(), 3u);

  sealpipe_server_stats small{};
  small.size = sizeof(uint32_t);
  EXPECT_EQ(sealpipe_server_get_stats(served.server, &small), platform::kErrorInvalidParameter);
  EXPECT_EQ(sealpipe_server_get_stats(nullptr, &stats), platform::kErrorInvalidParameter);
}

// The hook can be called from the server's threads as well as the test's, so adding a line takes
// the mutex. Each line is copied into a string, and the pointer passed in is not kept.
struct CollectedLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void Log(void* context, const char* line) {
    auto* self = static_cast<CollectedLines*>(context);
    std::lock_guard<std::mutex> guard(self->mutex);
    self->lines.emplace_back(line);
  }
};

// Every own function that makes console lines, failures included; none of it may reach stdout
// without a hook, and with one its lines reach the hook.
void UseTheOwnInterface() {
  Responder responder;
  // Stops the server when this function returns, so lines made by the stop still fall within the
  // caller's capture or hook.
  ServedName served("quiet");
  ASSERT_EQ(served.Serve(&responder), 0u);
  ASSERT_EQ(RequestFrom(served.name, "x").result, 0u);
  ASSERT_EQ(sealpipe_send(served.name.c_str(), 1, 1, "y", 1, 10000, nullptr), 0u);
  ASSERT_EQ(SendAndClose(Ascii16(served.name), PackMessageWithCredential(u"Other1.0", 1, 1, u"z")),
            0u);
  // The third message carries another credential but reaches the handler too, as a failed check,
  // so the count to wait for is three.
  ASSERT_TRUE(responder.WaitForCount(3));
  // The name is already served, so a second server is refused; this brings a failure path into the
  // run.
  sealpipe_server* taken = nullptr;
  EXPECT_EQ(sealpipe_serve(served.name.c_str(), nullptr, nullptr, nullptr, &taken),
            static_cast<uint32_t>(SEALPIPE_E_REFUSED));
}

TEST(Quiet, TheOwnInterfacePrintsNothingOnStdoutWithoutAHook) {
  StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  UseTheOwnInterface();
  EXPECT_EQ(capture.Stop(), "");
}

TEST(Quiet, WithAHookTheOwnLinesReachItAndTheCompatibleOnesStayOnStdoutWithout) {
  StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  CollectedLines log;
  // Installed before the server starts, so that the lines of its start are caught too.
  sealpipe_set_log(CollectedLines::Log, &log);
  UseTheOwnInterface();
  // Removed once the server has stopped and before `log` goes out of scope. After this nothing
  // adds lines, so they are read below without the mutex.
  sealpipe_set_log(nullptr, nullptr);
  EXPECT_FALSE(log.lines.empty());
  size_t connected = 0;
  for (const std::string& line : log.lines) {
    connected += line == "Client connected, creating a processing thread." ? 1 : 0;
  }
  // One line for each of the three messages sent; the refused second server makes no connection.
  EXPECT_EQ(connected, 3u);
  char* none = IPCClientSend(UniquePipeName("unserved").c_str(), 1, 1, "x");
  EXPECT_EQ(none, nullptr);
  // The capture ran through the whole test, so an exact match also proves that none of the hooked
  // lines went to stdout. The 2 is the system's number for a file not found, as nobody serves that
  // name.
  EXPECT_EQ(capture.Stop(), "Could not open pipe. GLE=2\n");
}

struct InputCase {
  const char* name;
  uint32_t expected;
  // A plain function pointer, so the lambdas below cannot capture; what they need of the test
  // comes in as the served name.
  uint32_t (*call)(const std::string& served);
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InputCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

class InputTest : public testing::TestWithParam<InputCase> {};

TEST_P(InputTest, IsRefusedWithItsNumber) {
  Responder responder;
  ServedName served("input");
  // A live server is needed so that a refusal comes from the argument: without one, a call that
  // let the bad input through would still fail, for want of a server.
  ASSERT_EQ(served.Serve(&responder), 0u);
  EXPECT_EQ(GetParam().call(served.name), GetParam().expected);
  EXPECT_EQ(responder.Count(), 0u);
}

// The last argument makes each case's name part of its test name, so the names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, InputTest,
    testing::Values(InputCase{"TextThatIsNotUtf8", SEALPIPE_E_INVALID_ARGUMENT,
                              [](const std::string& name) {
                                // The byte 0xFF occurs nowhere in valid UTF-8.
                                return sealpipe_request(name.c_str(), 1, 1, "a\xFF", 2, nullptr,
                                                        nullptr, nullptr);
                              }},
                    InputCase{"EncodedSurrogate", SEALPIPE_E_INVALID_ARGUMENT,
                              [](const std::string& name) {
                                // These three bytes would encode U+D800, half of a surrogate pair,
                                // which UTF-8 does not allow on its own.
                                return sealpipe_send(name.c_str(), 1, 1, "\xED\xA0\x80", 3, 1000,
                                                     nullptr);
                              }},
                    InputCase{"CommandTextThatIsNotUtf8", SEALPIPE_E_INVALID_ARGUMENT,
                              [](const std::string& name) {
                                // An overlong form: two bytes for the slash, which has to be
                                // written as one.
                                return sealpipe_send_command(name.c_str(), 1, "\xC0\xAF", 2, 1000);
                              }},
                    InputCase{"NameThatIsNotUtf8", SEALPIPE_E_BAD_NAME,
                              [](const std::string&) {
                                // Bad bytes in the name have a result of their own, apart from the
                                // one for bad text or options.
                                return sealpipe_request("\\\\.\\pipe\\bad\xFF", 1, 1, "x", 1,
                                                        nullptr, nullptr, nullptr);
                              }},
                    InputCase{"ServeANameThatIsNotUtf8", SEALPIPE_E_BAD_NAME,
                              [](const std::string&) {
                                sealpipe_server* server = nullptr;
                                return sealpipe_serve("\\\\.\\pipe\\bad\xE0\x80", nullptr, nullptr,
                                                      nullptr, &server);
                              }},
                    InputCase{"OptionsOfNoSize", SEALPIPE_E_INVALID_ARGUMENT,
                              [](const std::string& name) {
                                const sealpipe_options options{0, nullptr, 0};
                                return sealpipe_request(name.c_str(), 1, 1, "x", 1, &options,
                                                        nullptr, nullptr);
                              }},
                    InputCase{"EmptyCredential", SEALPIPE_E_INVALID_ARGUMENT,
                              [](const std::string& name) {
                                const sealpipe_options options = WithCredential("");
                                return sealpipe_request(name.c_str(), 1, 1, "x", 1, &options,
                                                        nullptr, nullptr);
                              }},
                    InputCase{"CredentialThatIsNotUtf8", SEALPIPE_E_INVALID_ARGUMENT,
                              [](const std::string&) {
                                const sealpipe_options options = WithCredential("P\xFF");
                                sealpipe_server* server = nullptr;
                                // Uses a fresh name, because the one passed in is already served
                                // and would be refused for that reason instead.
                                return sealpipe_serve(UniquePipeName("c").c_str(), nullptr, nullptr,
                                                      &options, &server);
                              }},
                    InputCase{"ReplyWithoutACall", SEALPIPE_E_INVALID_ARGUMENT,
                              [](const std::string&) { return sealpipe_reply(nullptr, "x", 1); }}),
    [](const testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

TEST(CppInterface, AHandlerReturnsItsReplyAndRequestReturnsIt) {
  const std::string name = UniquePipeName("hpp");
  std::error_code error;
  sealpipe::Server server = sealpipe::Server::Serve(
      name,
      [](const sealpipe::Message& message) -> std::optional<std::string> {
        // Returning no value means no reply, so a request that fails its check gets no text back.
        if (!message.checked) return std::nullopt;
        return std::string(message.text) + "|" + std::to_string(message.sender_pid);
      },
      error, sealpipe::Options{"Cpp1.0.0.0", {}});
  ASSERT_FALSE(error) << error.message();
  const sealpipe::Options options{"Cpp1.0.0.0", std::chrono::milliseconds(10000)};
  const std::string reply =
      sealpipe::Request(name, 1, 2, std::string_view("a\0b", 3), error, options);
  ASSERT_FALSE(error) << error.message();
  // The text returns with its NUL intact, 3 bytes and the bar, followed by the sender's process id
  // in digits.
  EXPECT_EQ(reply, std::string("a\0b|", 4) + std::to_string(CurrentProcessId()));
  // Without options the send uses the build's credential, which this server does not share. The
  // result is an empty string and the reason is in `error`, so callers must look there and not at
  // the text.
  EXPECT_EQ(sealpipe::Request(name, 1, 2, "x", error), "");
  EXPECT_EQ(error, sealpipe::Errc::check_failed);
  // Taken before the stop, since a stopped server reports zeros, as the check after Stop shows.
  const sealpipe::ServerStats stats = server.Stats();
  EXPECT_EQ(stats.delivered, 1u);
  EXPECT_EQ(stats.failed_checks, 1u);
  server.Stop();
  EXPECT_EQ(server.Stats().delivered, 0u);
  sealpipe::Request(name, 1, 2, "x", error, options);
  // Stopping takes the name away, so a later request finds no server at once instead of waiting
  // for its time-out.
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST(CppInterface, ResultsCompareEqualToTheirPortableConditions) {
  // Several results may share one portable condition, as the invalid argument and the bad name do.
  // Code that must tell them apart has to compare the result itself.
  const struct {
    uint32_t error;
    std::errc portable;
  } equivalences[] = {
      {SEALPIPE_E_TIMEOUT, std::errc::timed_out},
      {SEALPIPE_E_NOT_FOUND, std::errc::no_such_file_or_directory},
      {SEALPIPE_E_REFUSED, std::errc::permission_denied},
      {SEALPIPE_E_NO_MEMORY, std::errc::not_enough_memory},
      {SEALPIPE_E_INVALID_ARGUMENT, std::errc::invalid_argument},
      {SEALPIPE_E_BAD_NAME, std::errc::invalid_argument},
      {SEALPIPE_E_BROKEN_PIPE, std::errc::broken_pipe},
  };
  for (const auto& entry : equivalences) {
    const std::error_code code = sealpipe::MakeErrorCode(entry.error);
    EXPECT_EQ(code, entry.portable) << entry.error;
    // Rules out a mapping that would answer yes to whatever condition it is compared with.
    EXPECT_NE(code, std::errc::io_error) << entry.error;
  }
  const std::error_code check = sealpipe::MakeErrorCode(SEALPIPE_E_CHECK_FAILED);
  // A failed check has no counterpart in std::errc, so its default condition stays in the
  // library's own category and is matched through sealpipe::Errc.
  EXPECT_EQ(check.default_error_condition().category(), sealpipe::Category());
  EXPECT_EQ(check, sealpipe::Errc::check_failed);
  EXPECT_EQ(check.message(), sealpipe_error_text(SEALPIPE_E_CHECK_FAILED));
}

TEST(ErrorNames, EveryResultHasItsNameAndOthersAreUnknown) {
  // The last two rows are numbers without a name, one small and one the largest possible. Both
  // must give the fixed unknown text, not a null pointer.
  const struct {
    uint32_t error;
    const char* name;
  } names[] = {
      {SEALPIPE_OK, "SEALPIPE_OK"},
      {SEALPIPE_E_NOT_FOUND, "SEALPIPE_E_NOT_FOUND"},
      {SEALPIPE_E_REFUSED, "SEALPIPE_E_REFUSED"},
      {SEALPIPE_E_NO_MEMORY, "SEALPIPE_E_NO_MEMORY"},
      {SEALPIPE_E_CHECK_FAILED, "SEALPIPE_E_CHECK_FAILED"},
      {SEALPIPE_E_INVALID_ARGUMENT, "SEALPIPE_E_INVALID_ARGUMENT"},
      {SEALPIPE_E_BROKEN_PIPE, "SEALPIPE_E_BROKEN_PIPE"},
      {SEALPIPE_E_BAD_NAME, "SEALPIPE_E_BAD_NAME"},
      {SEALPIPE_E_TIMEOUT, "SEALPIPE_E_TIMEOUT"},
      {1, "SEALPIPE_E_UNKNOWN"},
      {0xFFFFFFFFu, "SEALPIPE_E_UNKNOWN"},
  };
  for (const auto& entry : names) {
    EXPECT_STREQ(sealpipe_error_name(entry.error), entry.name) << entry.error;
  }
  // Compares the whole string, so this line has to change along with the library's version.
  EXPECT_STREQ(sealpipe_version(), "1.2.0");
}

}  // namespace
}  // namespace sealpipe::test
