// sealpipe's own sending functions: every failure comes back as its Win32 number, and every
// wait is bounded by the caller's time-out.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_support.h"
#include "client/credential_reuse.h"
#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "codec/message.h"
#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "state/settings.h"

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

uint32_t PrepareFromAnsi(uint8_t type, uint32_t value, const char* text, size_t size,
                         std::vector<uint8_t>* message) {
  if (text == nullptr && size > 0) return platform::kErrorInvalidParameter;
  std::u16string payload;
  if (size > 0) {
    if (const uint32_t error = PayloadFromAnsi(std::string_view(text, size), &payload)) {
      return error;
    }
  }
  return PrepareMessage(type, value, payload, message);
}

// The reply's text, or kErrorInvalidData when it fails the credential check. A failed check
// and a sent value of -1 both parse to -1; only the latter keeps its payload.
uint32_t ReplyText(std::vector<uint8_t> bytes, char** reply) {
  const ReceivedMessage message(std::move(bytes));
  std::u16string payload;
  const int32_t value = IPC_ContextMenus::IPCIf().ParseText(message, payload);
  const bool sent_minus_one =
      message.body.size() >= 4 && ReadUint32Le(message.body.data()) == 0xFFFFFFFFu;
  if (value == kFailedCheckValue && !(sent_minus_one && !payload.empty())) {
    return platform::kErrorInvalidData;
  }
  if (reply == nullptr || payload.empty()) return platform::kErrorSuccess;
  const std::string text = WideToAnsi(payload);
  char* block = new (std::nothrow) char[text.size() + 1];
  if (block == nullptr) return platform::kErrorNotEnoughMemory;
  std::memcpy(block, text.c_str(), text.size() + 1);
  *reply = block;
  return platform::kErrorSuccess;
}

// What the end of an exchange proves. A server of sealpipe's own interface answers every
// request once its handler has returned, so an answer that opens is the one success it gives.
// A compatible server never answers: from it only the close can tell, and only a close after it
// read the whole request counts, which only a Linux end can tell (a server that closes with
// bytes of ours unread resets the connection). A Win32 pipe ends the same way whether or not the
// server read everything, and a flush there was seen to succeed for requests nobody read, so on
// Win32 a close without an answer is a broken connection.
uint32_t Outcome(uint32_t read, std::vector<uint8_t> answer, char** reply) {
  if (read == platform::kErrorSuccess) {
    const uint32_t opened = ReplyText(std::move(answer), reply);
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
uint32_t Exchange(const std::u16string& name, uint8_t type, uint32_t value, const char* payload,
                  size_t payload_size, uint32_t timeout_ms, char** reply) {
  Deadlines deadlines = DeadlinesFor(timeout_ms);
  std::vector<uint8_t> message;
  if (const uint32_t error = PrepareFromAnsi(type, value, payload, payload_size, &message)) {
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
  return Outcome(read, std::move(answer), reply);
}

uint32_t Send(const char* pipe_name, uint8_t type, uint32_t value, const char* payload,
              size_t payload_size, uint32_t timeout_ms, char** reply) {
  if (reply != nullptr) *reply = nullptr;
  std::u16string name;
  if (const uint32_t error = PipeNameFromAnsi(pipe_name, &name)) return error;
  return Exchange(name, type, value, payload, payload_size, timeout_ms, reply);
}

uint32_t SendCommand(const char* pipe_name, uint32_t command, const char* text, size_t text_size,
                     uint32_t timeout_ms) {
  std::u16string name;
  if (const uint32_t error = PipeNameFromAnsi(pipe_name, &name)) return error;
  return Exchange(name, kCommandType, command, text, text_size, timeout_ms, nullptr);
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
