// sealpipe's own sending functions: every failure comes back as its Win32 number, and every
// wait is bounded by the caller's time-out.
#include <string>
#include <string_view>
#include <vector>

#include "api/api_support.h"
#include "client/credential_reuse.h"
#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "client/reply_text.h"
#include "codec/message.h"
#include "codec/message_limits.h"
#include "console/console.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "state/settings.h"
#include "util/utf.h"

namespace sealpipe {
namespace {

constexpr uint8_t kCommandType = 6;

// Time-out 0 keeps the compatible waits: each busy wait up to 10 s, as many as it takes, and
// the reply's own time-out once connected.
struct Deadlines {
  Deadline open;
  Deadline exchange;  // fixed once connected
  bool compatible;
};

Deadlines DeadlinesFor(uint32_t timeout_ms) noexcept {
  if (timeout_ms == 0) return {Deadline::Never(), Deadline::Never(), true};
  const Deadline all = Deadline::After(timeout_ms);
  return {all, all, false};
}

// Opens the pipe, names a busy wait that ran out a time-out, and starts the exchange's clock.
uint32_t Connect(const std::u16string& name, Deadlines& deadlines, platform::PipeHandle* pipe) {
  const uint32_t error = OpenServerPipe(name, deadlines.open, pipe);
  if (deadlines.compatible) deadlines.exchange = Deadline::After(kReplyTimeoutMs);
  return error == platform::kErrorSemTimeout ? platform::kErrorTimeout : error;
}

// The wire message of a UTF-8 payload, sealed with the caller's credential.
uint32_t PrepareFromUtf8(uint8_t type, uint32_t value, const char* text, size_t size,
                         const std::u16string& credential, std::vector<uint8_t>* message) {
  if (text == nullptr && size > 0) return platform::kErrorInvalidParameter;
  // Refused by its size before any conversion: no UTF-8 text makes a UTF-16 unit of more than
  // 4 bytes, so nothing is refused here that would fit; then by its units, counted before any
  // allocation.
  if (size > kMaxAnsiTextBytes) return platform::kErrorInvalidParameter;
  std::string_view utf8(text, size);
  const size_t units = size == 0 ? 0 : utf::Utf8ToUtf16Size(utf8, utf::Mode::kStrict);
  if (units == utf::kFailed || units > kMaxPayloadUnits) return platform::kErrorInvalidParameter;
  // Converted straight into the message.
  return PrepareMessageFromUnits(
      type, value, units,
      [](void* from, char16_t* out, size_t count) {
        const std::string_view& source = *static_cast<const std::string_view*>(from);
        return utf::Utf8ToUtf16(source, out, count, utf::Mode::kStrict) == count;
      },
      &utf8, message, &credential);
}

// The reply's UTF-8 text in `reply`, or kErrorInvalidData when it fails the check under
// `credential`. A failed check says so as a fact, whatever value it carries.
uint32_t ReplyText(std::vector<uint8_t> bytes, const std::u16string& credential,
                   std::string* reply) {
  const ReceivedMessage message(std::move(bytes));
  std::u16string payload;
  Blob opened;
  bool checked = false;
  ParseMessageWith(message, payload, opened, &checked, &credential);
  if (!checked) return platform::kErrorInvalidData;
  *reply = Utf8FromWire(payload);
  return platform::kErrorSuccess;
}

// What the end of an exchange proves. A server of sealpipe's own interface answers every
// request once its handler has returned, so an answer that opens is the one success it gives.
// A compatible server never answers: from it only the close can tell, and only a close after it
// read the whole request counts, which only a Linux end can tell (a server that closes with
// bytes of ours unread resets the connection). A Win32 pipe ends the same way whether or not the
// server read everything, and a flush there was seen to succeed for requests nobody read, so on
// Win32 a close without an answer is a broken connection.
uint32_t Outcome(uint32_t read, std::vector<uint8_t> answer, const std::u16string& credential,
                 std::string* reply) {
  if (read == platform::kErrorSuccess) {
    const uint32_t opened = ReplyText(std::move(answer), credential, reply);
    // A server that cannot open what we sent answers with a credential we cannot open either,
    // when the key changed under one of us: the next send seals afresh.
    if (opened == platform::kErrorInvalidData) ForgetSealedCredentials();
    return opened;
  }
  if (read == platform::kErrorConnectionReset) return platform::kErrorBrokenPipe;
  if (read == platform::kErrorBrokenPipe) {
    // A reply cut short proves nothing either.
    const bool read_whole = answer.empty() && platform::EndOfConnectionTellsUnreadBytes();
    return read_whole ? platform::kErrorSuccess : platform::kErrorBrokenPipe;
  }
  return read;
}

// One exchange: prepare, open, write, then wait for the answer or the close, all within one
// time-out. Preparation counts too: sealing a large text is part of what the caller waits for.
// Nothing it does prints on stdout.
uint32_t Exchange(const std::u16string& name, uint8_t type, uint32_t value, const char* payload,
                  size_t payload_size, const CallerOptions& options, std::string* reply) {
  const QuietConsoleScope quiet(true);
  Deadlines deadlines = DeadlinesFor(options.timeout_ms);
  std::vector<uint8_t> message;
  if (const uint32_t error =
          PrepareFromUtf8(type, value, payload, payload_size, options.credential, &message)) {
    return error;
  }
  if (deadlines.open.Expired()) return platform::kErrorTimeout;
  platform::PipeHandle pipe;
  if (const uint32_t error = Connect(name, deadlines, &pipe)) return error;
  // A write cut off by the time-out leaves the pipe to close with this function, so that the
  // server sees the connection break rather than waiting out the rest of the request.
  if (const uint32_t error = WriteWholeMessage(pipe, message, deadlines.exchange)) {
    return error == platform::kErrorNoData || error == platform::kErrorPipeNotConnected
               ? platform::kErrorBrokenPipe
               : error;
  }
  std::vector<uint8_t> answer;
  const uint32_t read = ReadReply(pipe, deadlines.exchange, &answer);
  pipe.Close();
  return Outcome(read, std::move(answer), options.credential, reply);
}

// A request's reply handed to the caller: null for an empty one.
uint32_t HandOver(const std::string& text, char** reply, size_t* reply_size) {
  if (text.empty()) return platform::kErrorSuccess;
  if (reply != nullptr) {
    *reply = CopyReplyText(text);
    if (*reply == nullptr) return platform::kErrorNotEnoughMemory;
  }
  if (reply_size != nullptr) *reply_size = text.size();
  return platform::kErrorSuccess;
}

uint32_t Request(const char* pipe_name, uint8_t type, uint32_t value, const char* payload,
                 size_t payload_size, const sealpipe_options* options, char** reply,
                 size_t* reply_size) {
  if (reply != nullptr) *reply = nullptr;
  if (reply_size != nullptr) *reply_size = 0;
  CallerOptions read;
  if (const uint32_t error = ReadCallerOptions(options, &read)) return error;
  std::u16string name;
  if (const uint32_t error = PipeNameFromUtf8(pipe_name, &name)) return error;
  std::string text;
  if (const uint32_t error = Exchange(name, type, value, payload, payload_size, read, &text)) {
    return error;
  }
  return HandOver(text, reply, reply_size);
}

uint32_t Send(const char* pipe_name, uint8_t type, uint32_t value, const char* payload,
              size_t payload_size, uint32_t timeout_ms, char** reply) {
  sealpipe_options options{sizeof(sealpipe_options), nullptr, timeout_ms};
  return Request(pipe_name, type, value, payload, payload_size, &options, reply, nullptr);
}

uint32_t SendCommand(const char* pipe_name, uint32_t command, const char* text, size_t text_size,
                     uint32_t timeout_ms) {
  return Send(pipe_name, kCommandType, command, text, text_size, timeout_ms, nullptr);
}

}  // namespace
}  // namespace sealpipe

extern "C" SEALPIPE_API uint32_t sealpipe_send(const char* pipe_name, uint8_t type, uint32_t value,
                                               const char* payload, size_t payload_size,
                                               uint32_t timeout_ms, char** reply) {
  try {
    return sealpipe::Send(pipe_name, type, value, payload, payload_size, timeout_ms, reply);
  } catch (...) {
    return sealpipe::platform::kErrorNotEnoughMemory;
  }
}

extern "C" SEALPIPE_API uint32_t sealpipe_send_command(const char* pipe_name, uint32_t command,
                                                       const char* text, size_t text_size,
                                                       uint32_t timeout_ms) {
  try {
    return sealpipe::SendCommand(pipe_name, command, text, text_size, timeout_ms);
  } catch (...) {
    return sealpipe::platform::kErrorNotEnoughMemory;
  }
}

extern "C" SEALPIPE_API uint32_t sealpipe_request(const char* pipe_name, uint8_t type,
                                                  uint32_t value, const char* payload,
                                                  size_t payload_size,
                                                  const sealpipe_options* options, char** reply,
                                                  size_t* reply_size) {
  try {
    return sealpipe::Request(pipe_name, type, value, payload, payload_size, options, reply,
                             reply_size);
  } catch (...) {
    return sealpipe::platform::kErrorNotEnoughMemory;
  }
}

extern "C" SEALPIPE_API void sealpipe_free(char* reply) { sealpipe::FreeReplyText(reply); }
