// The console is the one place the library writes to, and a host's console often ends up in log
// files other people read. Whatever happens, it must never show the credential, a payload, or a
// sealed blob in any form. One run goes through every path that prints: a server delivering
// requests, commands and failed checks; replies that pass and fail; a missing pipe, a busy one
// and a bad name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "state/module_state.h"
#include "support/busy_pipe.h"
#include "support/callback_recorder.h"
#include "support/isolated_user_directories.h"
#include "support/message_builder.h"
#include "support/pipe_readiness.h"
#include "support/raw_pipe_client.h"
#include "support/scripted_pipe_server.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"

namespace sealpipe {
namespace {

using Blob = std::vector<uint8_t>;

// Payloads that would stand out in any output.
const char kRequestText[] = "request-text-Qx7vK2";
const char kCommandText[] = "command-text-Mb4zR9";
const char16_t kForeignText[] = u"foreign-text-Hd3pW6";
const char16_t kRawText[] = u"raw-text-Ty8nL1";
const char16_t kReplyText[] = u"reply-text-Zc5jF0";
const char16_t kForeignReplyText[] = u"foreign-reply-Vg2sE4";
const char16_t kOtherCredential[] = u"OtherProduct9.9.9.9";

std::string Narrow(const std::u16string& ascii) { return std::string(ascii.begin(), ascii.end()); }
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string HexOf(const Blob& bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count && i < bytes.size(); ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0xF]);
  }
  return hex;
}

// The sealed credential and the sealed payload of a message this build packed.
std::vector<Blob> SealedPartsOf(const Blob& message) {
  const uint32_t token_length = test::Uint32LeAt(message, 9);
  const auto token_begin = message.begin() + 13;
  const auto token_end = token_begin + static_cast<std::ptrdiff_t>(token_length);
  return {Blob(token_begin, token_end), Blob(token_end, message.end())};
}

// The longest run of hexadecimal digits: a dump of any blob would be one long run.
size_t LongestHexRun(const std::string& text) {
  size_t longest = 0;
  size_t run = 0;
  for (const char c : text) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Sealed credentials the library itself made for its sends: each send leaves its own in the
// module state until the next one replaces it.
class SentCredentials {
 public:
  void Collect() {
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.ModuleLock);
    if (!state.ProtectedCredential.empty()) blobs_.insert(state.ProtectedCredential);
  }
  std::vector<Blob> blobs() const { return std::vector<Blob>(blobs_.begin(), blobs_.end()); }

 private:
  std::set<Blob> blobs_;
};

TEST(ConsoleSecrecy, NoLineCarriesACredentialPayloadOrSealedBlob) {
  const test::IsolatedUserDirectories directories;
  ASSERT_TRUE(directories.ok()) << directories.error();
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  test::CallbackRecorder& recorder = test::RecorderSlot(0);
  SentCredentials sent;
  std::vector<Blob> blobs;

  // The slow one first, on a thread of its own, while everything else runs.
  const std::string busy_name = test::UniquePipeName("busy");
  test::BusyPipe busy(test::Ascii16(busy_name));
  ASSERT_EQ(busy.setup_error(), 0u);
  ASSERT_TRUE(busy.busy());
  std::thread busy_sender(
      [&] { ReleaseIPC(IPCClientSend(busy_name.c_str(), 1, 1, kRequestText)); });

  const std::string name = test::UniquePipeName("secrecy");
  const std::u16string name16 = test::Ascii16(name);
  ASSERT_TRUE(StartIpcServer(name.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(name16)) << capture.Text();

  char* reply = IPCClientSend(name.c_str(), 7, 42, kRequestText);
  EXPECT_EQ(reply, nullptr);
  ReleaseIPC(reply);
  sent.Collect();
  IPC::IPCContextMenusClient commands(Widen(name));
  commands.ContextMenusCommand(77, Widen(kCommandText));
  sent.Collect();
  const Blob foreign = test::PackMessageWithCredential(kOtherCredential, 8, 43, kForeignText);
  ASSERT_EQ(test::SendAndClose(name16, foreign), platform::kErrorSuccess);
  const Blob raw = test::PackOwnMessage(9, 44, kRawText);
  ASSERT_EQ(test::SendAndClose(name16, raw), platform::kErrorSuccess);
  for (const Blob* message : {&foreign, &raw}) {
    for (Blob& part : SealedPartsOf(*message)) blobs.push_back(std::move(part));
  }
  ASSERT_TRUE(recorder.WaitForCount(4)) << capture.Text();

  // Replies: one that passes the check and one that does not.
  for (const bool own : {true, false}) {
    const std::u16string reply_name = test::UniquePipeName16(own ? "reply" : "foreign-reply");
    const Blob reply_message =
        own ? test::PackOwnMessage(9, 1, kReplyText)
            : test::PackMessageWithCredential(kOtherCredential, 9, 1, kForeignReplyText);
    for (Blob& part : SealedPartsOf(reply_message)) blobs.push_back(std::move(part));
    test::ScriptedPipeServer replier(reply_name, {test::ScriptedPipeServer::RequestRead::kFramed,
                                                  {reply_message},
                                                  test::ScriptedPipeServer::Ending::kClose});
    ASSERT_EQ(replier.creation_error(), 0u);
    char* text = IPCClientSend(Narrow(reply_name).c_str(), 9, 2, kRequestText);
    sent.Collect();
    EXPECT_EQ(text != nullptr ? std::string(text) : "<null>",
              own ? Narrow(kReplyText) : std::string("<null>"));
    ReleaseIPC(text);
    ASSERT_TRUE(replier.WaitUntilDone());
  }

  // Failures of the sending side.
  const std::string missing = test::UniquePipeName("missing");
  EXPECT_EQ(IPCClientSend(missing.c_str(), 1, 1, kRequestText), nullptr);
  IPC::IPCContextMenusClient(Widen(missing)).ContextMenusCommand(1, Widen(kCommandText));
  EXPECT_EQ(IPCClientSend("\\\\.\\pipe\\..\\escape", 1, 1, kRequestText), nullptr);
  sent.Collect();

  busy_sender.join();
  ASSERT_TRUE(capture.WaitFor("InstanceThread exiting.", 4)) << capture.Text();
  const std::string output = capture.Stop();

  // Every path above did print: the run covers what it claims to.
  for (const char* line :
       {"Client connected", "Could not open pipe. GLE=2\n", "Could not open pipe. GLE=123\n",
        "Could not open pipe: 10 second wait timed out."}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " missing from:\n" << output;
  }
  const std::vector<test::DeliveredMessage> delivered = recorder.Messages();
  EXPECT_EQ(delivered.size(), 4u);

  const std::string credential = WideToAnsi(test::OwnCredentialText());
  ASSERT_FALSE(credential.empty());
  const std::string lowercase_output = Lowercase(output);
  for (const std::string& secret :
       {credential, std::string(kRequestText), std::string(kCommandText), Narrow(kForeignText),
        Narrow(kRawText), Narrow(kReplyText), Narrow(kForeignReplyText),
        Narrow(kOtherCredential)}) {
    EXPECT_EQ(lowercase_output.find(Lowercase(secret)), std::string::npos) << secret;
  }

  for (const Blob& blob : sent.blobs()) blobs.push_back(blob);
  ASSERT_GE(blobs.size(), 9u);
  for (const Blob& blob : blobs) {
    ASSERT_GE(blob.size(), 16u);
    // Sixteen bytes are far too many to turn up by chance, and any dump shows its start.
    const std::string raw_start(blob.begin(), blob.begin() + 16);
    EXPECT_EQ(output.find(raw_start), std::string::npos) << "raw blob";
    EXPECT_EQ(lowercase_output.find(HexOf(blob, 16)), std::string::npos) << HexOf(blob, 16);
  }
  // Nor any other blob: the console is printable text only, with no long run of hex digits
  // (pipe names and numbers give short ones; the shortest sealed blob is 40 bytes).
  EXPECT_LT(LongestHexRun(output), 24u);
  const auto unprintable = std::find_if(output.begin(), output.end(), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte != '\n' && (byte < 0x20 || byte > 0x7E);
  });
  EXPECT_EQ(unprintable, output.end())
      << "byte " << static_cast<int>(*unprintable) << " at " << (unprintable - output.begin());
}

}  // namespace
}  // namespace sealpipe
