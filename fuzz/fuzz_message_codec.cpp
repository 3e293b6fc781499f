// The receiving end of the wire format under arbitrary bytes. Every parse operation is checked
// against a reading of the format written here from scratch: where each field lies, which
// lengths break the message, and what a failed check leaves in the outputs. ASan and UBSan
// watch that nothing is read outside the received bytes.
//
// Each input is parsed twice: with an empty CredentialText, as in a process that has not
// called BuildCredential yet (an unopenable or empty token then passes the check, which
// reaches the success paths without a sealed credential), and with the build's credential.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec/message.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "state/module_state.h"

namespace {

using sealpipe::ReceivedMessage;

using sealpipe::fuzz::LittleEndian32;
using sealpipe::fuzz::Require;

int64_t LittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

// What a sealed text opens to: the opened bytes as little-endian units, an odd byte dropped;
// empty when nothing was sealed or the blob does not open.
std::u16string OpenSealedText(const uint8_t* data, uint64_t size) {
  std::u16string text;
  std::vector<uint8_t> opened;
  if (size == 0 ||
      !sealpipe::platform::OpenForCurrentUser(data, static_cast<uint32_t>(size), opened)) {
    return text;
  }
  for (size_t i = 0; i + 1 < opened.size(); i += 2) {
    text.push_back(static_cast<char16_t>(opened[i] | (opened[i + 1] << 8)));
  }
  return text;
}

// The received bytes as the format defines them. Offsets are body offsets (body = bytes 5 on).
struct WireReading {
  const uint8_t* body = nullptr;
  uint64_t body_size = 0;
  bool has_fixed_fields = false;  // value and token_length arrived
  int32_t value = -1;
  uint64_t token_end = 0;
  bool token_inside = false;  // the sealed credential ends inside the body
  bool credential_matches = false;
  bool text_well_formed = false;  // and the payload, by total_length, ends inside it too
  uint64_t payload_length = 0;
  // A payload that is there but does not open fails the check for every value, 120 included.
  bool payload_opens = false;
};

WireReading ReadWire(const uint8_t* data, size_t size, const std::u16string& credential) {
  WireReading reading;
  if (size <= 5) return reading;
  reading.body = data + 5;
  reading.body_size = size - 5;
  if (reading.body_size < 8) return reading;
  reading.has_fixed_fields = true;
  reading.value = static_cast<int32_t>(LittleEndian32(reading.body));
  const uint64_t token_length = LittleEndian32(reading.body + 4);
  reading.token_end = 8 + token_length;
  if (reading.token_end > reading.body_size) return reading;
  reading.token_inside = true;
  reading.credential_matches = OpenSealedText(reading.body + 8, token_length) == credential;
  const uint64_t total_length = LittleEndian32(data);
  if (total_length < 13 + token_length) return reading;
  reading.payload_length = total_length - 13 - token_length;
  reading.text_well_formed = reading.token_end + reading.payload_length <= reading.body_size;
  std::vector<uint8_t> opened;
  reading.payload_opens =
      reading.text_well_formed &&
      (reading.payload_length == 0 || sealpipe::platform::OpenForCurrentUser(
                                          reading.body + reading.token_end,
                                          static_cast<uint32_t>(reading.payload_length), opened));
  return reading;
}

std::u16string ExpectedPayload(const WireReading& reading) {
  return OpenSealedText(reading.body + reading.token_end, reading.payload_length);
}

void CheckReceivedMessage(const uint8_t* data, size_t size, const ReceivedMessage& message) {
  Require(message.total_length == (size >= 4 ? LittleEndian32(data) : 0));
  Require(message.type == (size >= 5 ? data[4] : 0));
  Require(message.body.size() == (size > 5 ? size - 5 : 0));
  for (size_t i = 0; i < message.body.size(); ++i) Require(message.body[i] == data[5 + i]);
}

using TextParse = int32_t (IPC_ContextMenus::IPCIf::*)(const ReceivedMessage&,
                                                       std::u16string&) const;

void CheckTextParse(TextParse parse, bool keeps_unchecked_value, const ReceivedMessage& message,
                    const WireReading& reading) {
  const IPC_ContextMenus::IPCIf codec;
  // Whatever the output held before must not survive.
  std::u16string payload = u"left over from an earlier message";
  const int32_t result = (codec.*parse)(message, payload);
  const bool delivered = reading.text_well_formed && reading.payload_opens &&
                         (reading.credential_matches ||
                          (keeps_unchecked_value && reading.value == sealpipe::kUncheckedValue));
  if (delivered) {
    Require(result == reading.value);
    Require(payload == ExpectedPayload(reading));
  } else {
    Require(result == sealpipe::kFailedCheckValue);
    Require(payload.empty());
  }
}

void CheckInt64Parse(const ReceivedMessage& message, const WireReading& reading) {
  const IPC_ContextMenus::IPCIf codec;
  int64_t integer = 0x5EA1;
  const int32_t result = codec.ParseInt64(message, integer);
  const bool integer_inside = reading.token_inside && reading.token_end + 8 <= reading.body_size;
  if (integer_inside && reading.credential_matches) {
    Require(result == reading.value);
    Require(integer == LittleEndian64(reading.body + reading.token_end));
  } else {
    Require(result == -1);
    Require(integer == -1);
  }
}

// The items of a text-list body, or false when one of them runs past the end.
bool ExpectedTextList(const WireReading& reading, std::vector<std::u16string>& items) {
  uint64_t offset = reading.token_end;
  while (offset < reading.body_size) {
    if (reading.body_size - offset < 4) return false;
    const uint64_t item_length = LittleEndian32(reading.body + offset);
    offset += 4;
    if (item_length > reading.body_size - offset) return false;
    // An item that is there but does not open empties the whole list, like a failed check.
    std::vector<uint8_t> opened;
    if (item_length != 0 &&
        !sealpipe::platform::OpenForCurrentUser(reading.body + offset,
                                                static_cast<uint32_t>(item_length), opened)) {
      return false;
    }
    items.push_back(OpenSealedText(reading.body + offset, item_length));
    offset += item_length;
  }
  return true;
}

void CheckTextListParse(const ReceivedMessage& message, const WireReading& reading) {
  const IPC_ContextMenus::IPCIf codec;
  const std::u16string earlier = u"held before the call";
  std::vector<std::u16string> texts = {earlier};
  codec.ParseTextList(message, texts);
  std::vector<std::u16string> items;
  if (reading.token_inside && reading.credential_matches && ExpectedTextList(reading, items)) {
    Require(texts.size() == items.size() + 1);
    Require(texts[0] == earlier);
    for (size_t i = 0; i < items.size(); ++i) Require(texts[i + 1] == items[i]);
  } else {
    Require(texts.empty());
  }
}

void CheckAllParses(const uint8_t* data, size_t size) {
  std::u16string credential;
  {
    sealpipe::ModuleState& state = sealpipe::State();
    std::lock_guard<std::mutex> guard(state.ModuleLock);
    credential = state.CredentialText;
  }
  const ReceivedMessage message(data, size);
  CheckReceivedMessage(data, size, message);
  const WireReading reading = ReadWire(data, size, credential);

  using IPC_ContextMenus::IPCIf;
  CheckTextParse(&IPCIf::ParseMessage, true, message, reading);
  CheckTextParse(&IPCIf::ParseText, false, message, reading);
  CheckTextParse(&IPCIf::ParseTextSlot2, false, message, reading);
  CheckTextParse(&IPCIf::ParseTextSlot5, false, message, reading);
  CheckTextParse(&IPCIf::ParseTextSlot7, false, message, reading);
  CheckTextParse(&IPCIf::ParseTextSlot8, false, message, reading);
  CheckInt64Parse(message, reading);
  CheckTextListParse(message, reading);
}

void SetCredentialBuilt(bool built) {
  sealpipe::ModuleState& state = sealpipe::State();
  std::lock_guard<std::mutex> guard(state.ModuleLock);
  if (built) {
    sealpipe::BuildCredential();
    Require(!state.CredentialText.empty());
  } else {
    state.CredentialText.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetCredentialBuilt(false);
  CheckAllParses(data, size);
  SetCredentialBuilt(true);
  CheckAllParses(data, size);
  return 0;
}
