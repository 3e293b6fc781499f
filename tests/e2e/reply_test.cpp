// IPCClientSend against a server in another process that does reply, as peers other than this
// library's own server may.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "e2e/e2e_support.h"
#include "e2e/peer.h"
#include "sealpipe.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test::e2e {
namespace {

// IPCClientSend's result as a value; the block goes back through ReleaseIPC, as it must.
std::optional<std::string> SendAndTakeReply(const std::string& pipe, uint8_t type, uint32_t value,
                                            const std::string& text) {
  char* reply = IPCClientSend(pipe.c_str(), type, value, text.c_str());
  if (reply == nullptr) return std::nullopt;
  std::string copy(reply);
  ReleaseIPC(reply);
  return copy;
}

struct ReplyCase {
  const char* name;
  bool other_credential;
  uint32_t value;
  std::u16string text;
  std::optional<std::string> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class RepliesAcrossProcesses : public testing::TestWithParam<ReplyCase> {};

TEST_P(RepliesAcrossProcesses, ReplyTextComesBackAsTheCheckAllows) {
  if (!AnsiCodePageIsExpected()) GTEST_SKIP() << "expectations are written for code page 1252";
  const ReplyCase& reply = GetParam();
  const std::string pipe = UniquePipeName("reply");
  ReplyPeer server(pipe, reply.other_credential, 7, reply.value, reply.text);
  ASSERT_TRUE(server.ready()) << server.failure();

  EXPECT_EQ(SendAndTakeReply(pipe, 11, 99, "question"), reply.expected);

  const std::optional<ObservedRequest> request = server.WaitForRequest();
  ASSERT_TRUE(request.has_value()) << server.failure();
  EXPECT_EQ(request->type, 11);
  EXPECT_EQ(request->value, 99);
  EXPECT_EQ(request->text, "question");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RepliesAcrossProcesses,
    testing::Values(
        ReplyCase{"OwnCredential", false, 1, u"pong", "pong"},
        ReplyCase{"OwnCredentialWithValue120", false, 120, u"pong", "pong"},
        ReplyCase{"OtherCredential", true, 1, u"forged", std::nullopt},
        ReplyCase{"OtherCredentialWithValue120KeepsItsText", true, 120, u"exempt", "exempt"},
        ReplyCase{"EmptyText", false, 1, u"", std::nullopt},
        ReplyCase{"NonAsciiText", false, 1,
                  u"gr\u00FC\u00DF"
                  u"e",
                  kAnsiGruesse},
#if defined(_WIN32)
        // Code page 1252 has neither; WideCharToMultiByte puts its default character in place.
        ReplyCase{"TextOutsideTheCodePage", false, 1,
                  u"\u4E2D"
                  u"a",
                  "?a"},
        ReplyCase{"UnpairedSurrogate", false, 1,
                  u"\xD800"
                  u"b",
                  "?b"},
#else
        // UTF-8 holds every character, but not half of a surrogate pair.
        ReplyCase{"TextOutsideAsciiInUtf8", false, 1,
                  u"\u4E2D"
                  u"a",
                  "\xE4\xB8\xAD"
                  "a"},
        ReplyCase{"UnpairedSurrogate", false, 1,
                  u"\xD800"
                  u"b",
                  "\xEF\xBF\xBD"
                  "b"},
#endif
        ReplyCase{"LongerThanOneClientRead", false, 1, std::u16string(5000, u'r'),
                  std::string(5000, 'r')}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// An empty payload seals to nothing: the request is the fixed fields and the sealed credential.
TEST(EmptyPayloadOnTheWire, IsThirteenBytesPlusTheCredential) {
  const std::string pipe = UniquePipeName("empty");
  ReplyPeer server(pipe, false, 7, 1, u"");
  ASSERT_TRUE(server.ready()) << server.failure();

  EXPECT_EQ(SendAndTakeReply(pipe, 7, 42, ""), std::nullopt);

  const std::optional<ObservedRequest> request = server.WaitForRequest();
  ASSERT_TRUE(request.has_value()) << server.failure();
  EXPECT_GT(request->token_length, 0u) << "the credential is always sealed into the message";
  EXPECT_EQ(request->bytes, 13 + request->token_length);
  EXPECT_EQ(request->value, 42);
  EXPECT_EQ(request->text, "");
}

}  // namespace
}  // namespace sealpipe::test::e2e
