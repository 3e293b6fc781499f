/*
 * Both halves of the two-process tests: the code that runs inside the peer process, and the
 * classes with which a test starts and reads it. They talk through lines on the peer's stdout. A
 * peer prints "ready" or an "error" line first, then "delivered" or "request" lines made of
 * key=value fields, with text in hex. RunPeer picks the mode from the arguments that ServerPeer or
 * ReplyPeer passed, and those two classes parse the lines back. A change to a line's format has to
 * be made on both sides.
 */
#include "e2e/peer.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "codec/message.h"
#include "codec/text_conversion.h"
#include "e2e/e2e_support.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/message_builder.h"
#include "support/scripted_pipe_server.h"

namespace sealpipe::test::e2e {
namespace {

// Serialises the peer's own lines: callbacks run on several server threads at once.
std::mutex& PrintMutex() {
  static std::mutex* const mutex = new std::mutex;  // outlives detached server threads
  return *mutex;
}

// Writes the line and its end in one call under the lock, so lines from different threads do not
// mix. The flush matters because stdout to a pipe is normally buffered, and the test would wait
// for a line still held here.
void PrintFlushed(const std::string& line) {
  std::lock_guard<std::mutex> guard(PrintMutex());
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stdout);
  std::fflush(stdout);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverse of HexOfBytes: "6f" gives 6 * 16 + 15 = 111, the letter o. An odd length or a character
// that is not a hex digit gives nullopt, while an empty string is valid and gives empty bytes.
std::optional<std::string> BytesOfHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Inverse of HexOfUnits, with four digits to a unit and the high digit first: "00fc" gives 15 * 16
// + 12 = 252. A length that is not a multiple of four gives nullopt.
std::optional<std::u16string> UnitsOfHex(const std::string& hex) {
  if (hex.size() % 4 != 0) return std::nullopt;
  std::u16string units;
  for (size_t i = 0; i < hex.size(); i += 4) {
    unsigned unit = 0;
    for (size_t j = i; j < i + 4; ++j) {
      const int digit = HexDigit(hex[j]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    units.push_back(static_cast<char16_t>(unit));
  }
  return units;
}

void PrintDelivered(uint8_t type, int32_t value, const char* text) {
  // A null text is printed as the hex of a marker word, so that a test does not take it for an
  // empty text.
  PrintFlushed("delivered type=" + std::to_string(type) + " value=" + std::to_string(value) +
               " hex=" + HexOfBytes(text != nullptr ? text : "<null>"));
}

int ServeUntilKilled(const std::string& pipe) {
  if (!StartIpcServer(pipe.c_str(), PrintDelivered)) {
    PrintFlushed("error StartIpcServer returned false");
    return 1;
  }
  // The listener creates its first instance some time after StartIpcServer returns. Waiting
  // for the pipe takes no connection, so the server sees nothing of this.
  if (!WaitUntilServed(pipe)) {
    PrintFlushed("error the pipe never became available");
    return 1;
  }
  PrintFlushed("ready");
  // Returning would end the process and the server with it, so the main thread sleeps while the
  // server's threads print deliveries.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Serves one client with a prepared reply, then prints what that client had sent. "ready" is
// printed only once the pipe instance exists, and the "request" line only after the exchange is
// over. Returns 2 for bad arguments, 1 when the pipe or the client fails, 0 on success.
int ReplyOnce(const std::string& pipe, const std::string& credential, const std::string& type,
              const std::string& value, const std::string& text_hex) {
  const std::optional<std::u16string> text = UnitsOfHex(text_hex);
  if (!text || (credential != "own" && credential != "other")) {
    PrintFlushed("error bad reply arguments");
    return 2;
  }
  // stoul throws on text that is not a number; RunPeer catches that and prints it as an error
  // line.
  const auto reply_type = static_cast<uint8_t>(std::stoul(type));
  const auto reply_value = static_cast<uint32_t>(std::stoul(value));
  const std::vector<uint8_t> reply =
      credential == "own"
          ? PackOwnMessage(reply_type, reply_value, *text)
          : PackMessageWithCredential(kOtherCredential, reply_type, reply_value, *text);

  ScriptedPipeServer::Script script;
  script.read = ScriptedPipeServer::RequestRead::kFramed;
  script.reply_pieces = {reply};
  ScriptedPipeServer server(AnsiToWide(pipe), script);
  if (server.creation_error() != platform::kErrorSuccess) {
    PrintFlushed("error creating the pipe instance: " + std::to_string(server.creation_error()));
    return 1;
  }
  PrintFlushed("ready");
  if (!server.WaitUntilDone()) {
    PrintFlushed("error no client was served in time");
    return 1;
  }
  const std::vector<uint8_t>& request = server.request();
  // The credential check compares with this process's credential text, which only a send or
  // a server start would otherwise have set (an "other" reply sets nothing).
  OwnCredentialText();
  std::u16string payload;
  const int32_t request_value =
      IPC_ContextMenus::IPCIf().ParseMessage(ReceivedMessage(request), payload);
  // The token length is read at byte 9 and the type at byte 4, each only if the request is long
  // enough. A shorter one is reported with 0 instead of being read past its end.
  const uint32_t token_length = request.size() >= kFixedHeaderSize ? Uint32LeAt(request, 9) : 0;
  const unsigned request_type = request.size() > 4 ? request[4] : 0;
  PrintFlushed("request bytes=" + std::to_string(request.size()) +
               " token=" + std::to_string(token_length) + " type=" + std::to_string(request_type) +
               " value=" + std::to_string(request_value) +
               " hex=" + HexOfBytes(WideToAnsi(payload)));
  return 0;
}

// The value of `key=` in `line`, up to the next space.
std::optional<std::string> Field(const std::string& line, const std::string& key) {
  // The leading space makes the key match a whole field name, not the tail of a longer one. The
  // first field therefore needs a word before it, such as "delivered".
  const std::string marker = " " + key + "=";
  const size_t start = line.find(marker);
  if (start == std::string::npos) return std::nullopt;
  const size_t from = start + marker.size();
  // For the last field find returns npos, and the huge count left after the subtraction is cut by
  // substr to the end of the line. An empty last field, as in "hex=", gives an empty string, not
  // nullopt.
  return line.substr(from, line.find(' ', from) - from);
}

std::string PeerFailure(const ChildProcess* process) {
  if (process == nullptr) return "no peer";
  if (!process->started()) return "peer not started: " + process->start_error();
  return "peer output:\n" + process->OutputText() + "peer errors:\n" + process->ErrorText();
}

bool WaitUntilReady(ChildProcess& process) {
  if (!process.started()) return false;
  // Stops at an error line too, so a peer that fails to start is noticed at once and not after the
  // full wait.
  const std::optional<std::string> line = process.WaitForLine(
      [](const std::string& text) { return text == "ready" || text.rfind("error ", 0) == 0; });
  return line && *line == "ready";
}

}  // namespace

std::string HexOfBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // char may be signed; without the cast a byte such as 0xFC would be negative and its shifted
    // value no valid index into kDigits.
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

std::string HexOfUnits(const std::u16string& units) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char16_t unit : units) {
    for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(kDigits[(unit >> shift) & 0xF]);
  }
  return hex;
}

// Exceptions end here as an "error" line and exit code 1, so the waiting test sees the reason in
// the peer's output. Unknown modes and wrong argument counts return 2.
int RunPeer(const std::vector<std::string>& arguments) {
  try {
    if (arguments.size() == 2 && arguments[0] == "serve") return ServeUntilKilled(arguments[1]);
    if (arguments.size() == 6 && arguments[0] == "reply") {
      return ReplyOnce(arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
    }
    PrintFlushed("error unknown peer mode");
    return 2;
  } catch (const std::exception& failure) {
    PrintFlushed(std::string("error ") + failure.what());
    return 1;
  }
}

// Returns nullopt when the line has another prefix, lacks a field or holds bad hex. Since the text
// travels as hex, spaces and line breaks in it cannot split the line or its fields.
std::optional<DeliveredMessage> ParseDeliveredLine(const std::string& line) {
  if (line.rfind("delivered ", 0) != 0) return std::nullopt;
  const std::optional<std::string> type = Field(line, "type");
  const std::optional<std::string> value = Field(line, "value");
  const std::optional<std::string> hex = Field(line, "hex");
  if (!type || !value || !hex) return std::nullopt;
  const std::optional<std::string> text = BytesOfHex(*hex);
  if (!text) return std::nullopt;
  DeliveredMessage message;
  message.type = static_cast<uint8_t>(std::stoul(*type));
  // stol, because the value is printed signed; INT32_MIN still fits where long has 32 bits, as on
  // Windows.
  message.value = static_cast<int32_t>(std::stol(*value));
  message.text = *text;
  return message;
}

ServerPeer::ServerPeer(const std::string& pipe)
    : process_(std::make_unique<ChildProcess>(OwnExecutablePath(),
                                              std::vector<std::string>{kPeerFlag, "serve", pipe})) {
  ready_ = WaitUntilReady(*process_);
}

std::string ServerPeer::failure() const { return PeerFailure(process_.get()); }

// Lines that do not parse are left out, so the result can be shorter than count and callers check
// its size before indexing.
std::vector<DeliveredMessage> ServerPeer::WaitForMessages(size_t count) {
  std::vector<DeliveredMessage> messages;
  for (const std::string& line : process_->WaitForLinesStartingWith("delivered ", count)) {
    if (const std::optional<DeliveredMessage> message = ParseDeliveredLine(line)) {
      messages.push_back(*message);
    }
  }
  return messages;
}

// Takes what has been printed so far, without waiting for more.
std::vector<DeliveredMessage> ServerPeer::Messages() const {
  std::vector<DeliveredMessage> messages;
  for (const std::string& line : process_->OutputLines()) {
    if (const std::optional<DeliveredMessage> message = ParseDeliveredLine(line)) {
      messages.push_back(*message);
    }
  }
  return messages;
}

// The order after the flag must match what RunPeer hands to ReplyOnce: pipe, credential, type,
// value, text. The text goes as hex, so the command line carries plain ASCII.
ReplyPeer::ReplyPeer(const std::string& pipe, bool other_credential, uint8_t type, uint32_t value,
                     const std::u16string& text)
    : process_(std::make_unique<ChildProcess>(
          OwnExecutablePath(),
          std::vector<std::string>{kPeerFlag, "reply", pipe, other_credential ? "other" : "own",
                                   std::to_string(type), std::to_string(value),
                                   HexOfUnits(text)})) {
  ready_ = WaitUntilReady(*process_);
}

std::string ReplyPeer::failure() const { return PeerFailure(process_.get()); }

// Waits for the exit first: the peer returns 0 only after printing its "request" line, so by then
// the line has been written. Any other exit code, or no exit in time, gives nullopt.
std::optional<ObservedRequest> ReplyPeer::WaitForRequest() {
  const std::optional<int> exit_code = process_->WaitForExit();
  if (!exit_code || *exit_code != 0) return std::nullopt;
  for (const std::string& line : process_->OutputLines()) {
    if (line.rfind("request ", 0) != 0) continue;
    const std::optional<std::string> bytes = Field(line, "bytes");
    const std::optional<std::string> token = Field(line, "token");
    const std::optional<std::string> type = Field(line, "type");
    const std::optional<std::string> value = Field(line, "value");
    const std::optional<std::string> hex = Field(line, "hex");
    if (!bytes || !token || !type || !value || !hex) return std::nullopt;
    const std::optional<std::string> text = BytesOfHex(*hex);
    if (!text) return std::nullopt;
    ObservedRequest request;
    request.bytes = static_cast<uint32_t>(std::stoul(*bytes));
    request.token_length = static_cast<uint32_t>(std::stoul(*token));
    request.type = static_cast<uint8_t>(std::stoul(*type));
    request.value = static_cast<int32_t>(std::stol(*value));
    request.text = *text;
    return request;
  }
  return std::nullopt;
}

}  // namespace sealpipe::test::e2e
