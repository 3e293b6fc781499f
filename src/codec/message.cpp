#include "codec/message.h"

#include <algorithm>
#include <limits>

#include "codec/verified_credentials.h"
#include "state/module_state.h"

namespace sealpipe {

uint32_t ReadUint32Le(const uint8_t* bytes) noexcept {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

ReceivedMessage::ReceivedMessage(const uint8_t* data, size_t size) {
  if (size >= kTotalLengthSize) total_length = ReadUint32Le(data);
  if (size > kTotalLengthSize) {
    type = data[kTotalLengthSize];
    body.assign(data + kTotalLengthSize + 1, data + size);
  }
}

ReceivedMessage::ReceivedMessage(std::vector<uint8_t>&& bytes) {
  if (bytes.size() >= kTotalLengthSize) total_length = ReadUint32Le(bytes.data());
  if (bytes.size() > kTotalLengthSize) {
    type = bytes[kTotalLengthSize];
    bytes.erase(bytes.begin(), bytes.begin() + kTotalLengthSize + 1);
    body = std::move(bytes);
  }
}

namespace {

void AppendUint32Le(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Where the fields of a received message lie, checked against the bytes that arrived. All
// arithmetic is in 64 bits, so a lying length can neither wrap nor point outside the body.
struct MessageLayout {
  bool well_formed = false;
  int32_t value = -1;
  uint32_t token_length = 0;
  size_t payload_offset = 0;  // body offset just past the sealed credential
  uint32_t payload_length = 0;
};

MessageLayout LocateFields(const ReceivedMessage& message) {
  MessageLayout layout;
  const std::vector<uint8_t>& body = message.body;
  if (body.size() < kBodyTokenOffset) return layout;
  layout.value = static_cast<int32_t>(ReadUint32Le(body.data() + kBodyValueOffset));
  layout.token_length = ReadUint32Le(body.data() + kBodyTokenLengthOffset);
  const uint64_t token_end = uint64_t{kBodyTokenOffset} + layout.token_length;
  if (token_end > body.size()) return layout;
  layout.payload_offset = static_cast<size_t>(token_end);
  const uint64_t fixed_and_token = uint64_t{kFixedHeaderSize} + layout.token_length;
  if (message.total_length < fixed_and_token) return layout;  // payload length below zero
  layout.payload_length = static_cast<uint32_t>(message.total_length - fixed_and_token);
  if (token_end + layout.payload_length > body.size()) return layout;
  layout.well_formed = true;
  return layout;
}

// Opens the sealed credential and compares it, unit by unit, with `credential`, or with the
// module's credential when that is null. The lock is held for the copy of the module's only,
// never while opening; an explicit credential belongs to its caller and needs none.
bool CredentialMatches(const ReceivedMessage& message, const MessageLayout& layout,
                       const std::u16string* credential = nullptr) {
  const uint8_t* const token = message.body.data() + kBodyTokenOffset;
  // A buffer of this thread's that keeps its capacity: every message a server checks makes this
  // copy under the module lock, and an allocation there would hold the lock the longer.
  thread_local std::u16string module_credential;
  if (credential == nullptr) {
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.ModuleLock);
    module_credential = state.CredentialText;
  }
  const std::u16string& expected = credential != nullptr ? *credential : module_credential;
  // A blob that is byte for byte one already opened to this credential needs no second open.
  if (IsVerifiedCredential(token, layout.token_length, expected)) return true;
  const std::u16string token_text = UnprotectText(token, layout.token_length);
  if (token_text != expected) return false;
  if (!expected.empty()) RememberVerifiedCredential(token, layout.token_length, expected);
  return true;
}

// The decode shared by the text parse operations. Returns whether the check passed: the
// credential matches and the payload, when there is one, opens. A payload that does not open
// was damaged or sealed by someone else, so its value is no more to be believed than its text;
// a zero-length payload is an empty text. A malformed message never passes. Sets
// `payload_opened` from `open_payload(offset in the body, length)`, which opens the payload into
// the caller's text and says whether it opened; it runs for a well-formed message only. The
// credential is `credential`, or the module's when that is null.
template <typename OpenPayload>
bool DecodeText(const ReceivedMessage& message, MessageLayout& layout, bool& payload_opened,
                OpenPayload&& open_payload, const std::u16string* credential) {
  payload_opened = false;
  layout = LocateFields(message);
  if (!layout.well_formed) return false;
  const bool credential_matches = CredentialMatches(message, layout, credential);
  payload_opened = open_payload(layout.payload_offset, layout.payload_length);
  return credential_matches && payload_opened;
}

// Whether ParseMessage keeps a decode's value and text: the exemption stands in for a
// credential that is missing or does not match, never for a payload that does not open.
bool PassesWithExemption(bool passed, const MessageLayout& layout, bool payload_opened) {
  return passed || (layout.well_formed && payload_opened && layout.value == kUncheckedValue);
}

bool DecodeTextInto(const ReceivedMessage& message, MessageLayout& layout, std::u16string& payload,
                    Blob& opened, bool& payload_opened,
                    const std::u16string* credential = nullptr) {
  payload.clear();
  return DecodeText(
      message, layout, payload_opened,
      [&](size_t offset, uint32_t length) {
        return TryUnprotectText(message.body.data() + offset, length, payload, opened);
      },
      credential);
}

int32_t ParseCheckedText(const ReceivedMessage& message, std::u16string& payload) {
  MessageLayout layout;
  Blob opened;
  bool payload_opened = false;
  if (DecodeTextInto(message, layout, payload, opened, payload_opened)) return layout.value;
  payload.clear();
  return kFailedCheckValue;
}

void WriteUint32LeAt(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out[offset++] = static_cast<uint8_t>(value >> shift);
  }
}

// The fixed fields and the credential, with room reserved for `payload_capacity` more bytes.
// The total is written by the caller once the payload is in place.
void StartWireMessage(std::vector<uint8_t>& message, MessageType type, MessageValue value,
                      const std::vector<uint8_t>& token, size_t payload_capacity) {
  message.reserve(kFixedHeaderSize + token.size() + payload_capacity);
  AppendUint32Le(message, 0);
  message.push_back(type);
  AppendUint32Le(message, value);
  AppendUint32Le(message, static_cast<uint32_t>(token.size()));
  message.insert(message.end(), token.begin(), token.end());
}

// Writes the total; empty when it does not fit 32 bits.
std::vector<uint8_t> FinishWireMessage(std::vector<uint8_t>& message) {
  if (message.size() > std::numeric_limits<uint32_t>::max()) return {};
  WriteUint32LeAt(message, 0, static_cast<uint32_t>(message.size()));
  return std::move(message);
}

// What sealing adds to a payload, reserved ahead so that the sealed bytes need no second
// allocation: 40 bytes on Linux; DPAPI adds its header and a block of padding, well below this.
constexpr size_t kSealingOverheadReserve = 512;

}  // namespace

int32_t ParseMessageWith(const ReceivedMessage& message, std::u16string& payload, Blob& opened,
                         bool* checked, const std::u16string* credential) {
  MessageLayout layout;
  bool payload_opened = false;
  const bool passed = DecodeTextInto(message, layout, payload, opened, payload_opened, credential);
  if (checked != nullptr) *checked = passed;
  if (PassesWithExemption(passed, layout, payload_opened)) return layout.value;
  payload.clear();
  return kFailedCheckValue;
}

int32_t ParseMessageToText(ReceivedMessage& message, std::string& text, TextEncoding encoding,
                           bool* checked, const std::u16string* credential) {
  text.clear();
  MessageLayout layout;
  bool payload_opened = false;
  const bool passed = DecodeText(
      message, layout, payload_opened,
      [&](size_t offset, uint32_t length) {
        return TryUnprotectTextTo(message.body.data() + offset, length, text, encoding);
      },
      credential);
  if (checked != nullptr) *checked = passed;
  if (PassesWithExemption(passed, layout, payload_opened)) return layout.value;
  text.clear();
  return kFailedCheckValue;
}

namespace {

// The message of (type, value, token) with a payload of `units` units that `append_payload`
// seals onto it; left out when it cannot be sealed, as ProtectText's empty result would leave
// it.
template <typename AppendPayload>
std::vector<uint8_t> PackSealing(MessageType type, MessageValue value,
                                 const std::vector<uint8_t>& token, size_t units,
                                 AppendPayload&& append_payload) {
  if (token.size() > std::numeric_limits<uint32_t>::max()) return {};
  try {
    std::vector<uint8_t> message;
    StartWireMessage(message, type, value, token,
                     units == 0 ? 0 : units * 2 + kSealingOverheadReserve);
    append_payload(message);
    return FinishWireMessage(message);
  } catch (...) {
    return {};
  }
}

}  // namespace

std::vector<uint8_t> PackWireMessageSealing(MessageType type, MessageValue value,
                                            const std::vector<uint8_t>& token,
                                            const std::u16string& payload) {
  return PackSealing(type, value, token, payload.size(),
                     [&payload](Blob& message) { AppendProtectedText(payload, message); });
}

std::vector<uint8_t> PackWireMessageSealingUnits(MessageType type, MessageValue value,
                                                 const std::vector<uint8_t>& token, size_t units,
                                                 UnitsWriter write_units, void* context) {
  return PackSealing(type, value, token, units, [&](Blob& message) {
    AppendProtectedUnits(units, write_units, context, message);
  });
}

}  // namespace sealpipe

namespace IPC_ContextMenus {

using sealpipe::kFailedCheckValue;

IPCIf::~IPCIf() = default;

int32_t IPCIf::ParseText(const ReceivedMessage& message, std::u16string& payload) const {
  return sealpipe::ParseCheckedText(message, payload);
}

int32_t IPCIf::ParseTextSlot2(const ReceivedMessage& message, std::u16string& payload) const {
  return sealpipe::ParseCheckedText(message, payload);
}

int32_t IPCIf::ParseTextSlot5(const ReceivedMessage& message, std::u16string& payload) const {
  return sealpipe::ParseCheckedText(message, payload);
}

int32_t IPCIf::ParseTextSlot7(const ReceivedMessage& message, std::u16string& payload) const {
  return sealpipe::ParseCheckedText(message, payload);
}

int32_t IPCIf::ParseTextSlot8(const ReceivedMessage& message, std::u16string& payload) const {
  return sealpipe::ParseCheckedText(message, payload);
}

int32_t IPCIf::ParseMessage(const ReceivedMessage& message, std::u16string& payload) const {
  sealpipe::Blob opened;
  return sealpipe::ParseMessageWith(message, payload, opened);
}

int32_t IPCIf::ParseInt64(const ReceivedMessage& message, int64_t& integer) const {
  integer = kFailedCheckValue;
  const sealpipe::MessageLayout layout = sealpipe::LocateFields(message);
  // The integer body needs its 8 bytes after the credential, whatever total_length says.
  const std::vector<uint8_t>& body = message.body;
  if (body.size() < sealpipe::kBodyTokenOffset) return kFailedCheckValue;
  const uint64_t token_end = uint64_t{sealpipe::kBodyTokenOffset} + layout.token_length;
  if (token_end + 8 > body.size()) return kFailedCheckValue;
  if (!sealpipe::CredentialMatches(message, layout)) return kFailedCheckValue;
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | body[static_cast<size_t>(token_end) + i];
  integer = static_cast<int64_t>(bits);
  return layout.value;
}

void IPCIf::ParseTextList(const ReceivedMessage& message,
                          std::vector<std::u16string>& texts) const {
  const std::vector<uint8_t>& body = message.body;
  sealpipe::MessageLayout layout;
  bool passed = false;
  if (body.size() >= sealpipe::kBodyTokenOffset) {
    layout.token_length = sealpipe::ReadUint32Le(body.data() + sealpipe::kBodyTokenLengthOffset);
    passed = uint64_t{sealpipe::kBodyTokenOffset} + layout.token_length <= body.size() &&
             sealpipe::CredentialMatches(message, layout);
  }
  if (!passed) {
    texts.clear();
    return;
  }
  try {
    size_t offset = sealpipe::kBodyTokenOffset + layout.token_length;
    while (offset < body.size()) {
      if (body.size() - offset < 4) break;
      const uint32_t item_length = sealpipe::ReadUint32Le(body.data() + offset);
      // Checked before the offset moves past the length: a length that is the last four bytes
      // would otherwise leave the offset at the end and pass the list off as whole.
      if (item_length > body.size() - offset - 4) break;
      offset += 4;
      // An item that does not open fails the list like a failed check would.
      std::u16string text;
      if (!sealpipe::TryUnprotectText(body.data() + offset, item_length, text)) break;
      texts.push_back(std::move(text));
      offset += item_length;
    }
    if (offset == body.size()) return;
  } catch (...) {
  }
  // An item that runs past the end, or does not open, makes the whole list malformed.
  texts.clear();
}

std::vector<uint8_t> IPCIf::PackMessage(MessageType type, MessageValue value,
                                        const std::u16string& payload) const {
  return sealpipe::PackWireMessage(type, value, sealpipe::State().ProtectedCredential,
                                   sealpipe::ProtectText(payload));
}

}  // namespace IPC_ContextMenus

namespace sealpipe {

std::vector<uint8_t> PackWireMessage(MessageType type, MessageValue value,
                                     const std::vector<uint8_t>& token,
                                     const std::vector<uint8_t>& payload_blob) {
  const uint64_t total = uint64_t{kFixedHeaderSize} + token.size() + payload_blob.size();
  if (total > std::numeric_limits<uint32_t>::max()) return {};
  try {
    std::vector<uint8_t> message;
    StartWireMessage(message, type, value, token, payload_blob.size());
    message.insert(message.end(), payload_blob.begin(), payload_blob.end());
    return FinishWireMessage(message);
  } catch (...) {
    return {};
  }
}

}  // namespace sealpipe
