// The wire message, read and written here only.
//
//   offset 0   4 bytes  total_length   whole message, this field included (little-endian)
//   offset 4   1 byte   type
//   offset 5   4 bytes  value          read back as signed; -1 also means "failed the check"
//   offset 9   4 bytes  token_length   size of the sealed credential
//   offset 13  token_length bytes      sealed credential
//   then       the body                sealed payload text (total_length - 13 - token_length),
//                                      or an 8-byte integer, or a list of sealed texts
#ifndef SEALPIPE_CODEC_MESSAGE_H_
#define SEALPIPE_CODEC_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/message_limits.h"
#include "codec/text_conversion.h"

namespace sealpipe {

using MessageType = uint8_t;
using MessageValue = uint32_t;

constexpr size_t kTotalLengthSize = 4;
// Body offsets of the fields that follow the type byte.
constexpr size_t kBodyValueOffset = 0;
constexpr size_t kBodyTokenLengthOffset = 4;
constexpr size_t kBodyTokenOffset = 8;
static_assert(kFixedHeaderSize == kTotalLengthSize + 1 + kBodyTokenOffset,
              "the fixed fields are total_length, type, value and token_length");

// A value that keeps its payload even when the credential check fails.
constexpr int32_t kUncheckedValue = 120;
constexpr int32_t kFailedCheckValue = -1;

// Little-endian 32-bit number at `bytes`, which must hold 4 readable bytes.
uint32_t ReadUint32Le(const uint8_t* bytes) noexcept;

// The record built from the bytes of one received message. Built from any bytes at all: fields
// that did not arrive are zero, and the parse operations find such a message malformed.
struct ReceivedMessage {
  ReceivedMessage() = default;
  ReceivedMessage(const uint8_t* data, size_t size);
  explicit ReceivedMessage(const std::vector<uint8_t>& bytes)
      : ReceivedMessage(bytes.data(), bytes.size()) {}
  // Takes the bytes over instead of copying them: a request can be megabytes long.
  explicit ReceivedMessage(std::vector<uint8_t>&& bytes);

  uint32_t total_length = 0;
  MessageType type = 0;
  // Every received byte from offset 5 on.
  std::vector<uint8_t> body;
};

// The wire message of (type, value) with an already sealed credential and payload. Empty when
// it cannot be allocated or its total would not fit 32 bits.
std::vector<uint8_t> PackWireMessage(MessageType type, MessageValue value,
                                     const std::vector<uint8_t>& token,
                                     const std::vector<uint8_t>& payload_blob);

// The same message with `payload` sealed straight into its place, which spares a sender a
// second copy of a large payload. A payload that cannot be sealed is left out, as
// ProtectText's empty result would leave it. Empty when it cannot be allocated or its total
// would not fit 32 bits.
std::vector<uint8_t> PackWireMessageSealing(MessageType type, MessageValue value,
                                            const std::vector<uint8_t>& token,
                                            const std::u16string& payload);
// The same for a payload of `units` units that `write_units` makes straight in the message,
// where it is sealed in place: the message is then the sender's one buffer of the payload's
// size (see AppendProtectedUnits).
std::vector<uint8_t> PackWireMessageSealingUnits(MessageType type, MessageValue value,
                                                 const std::vector<uint8_t>& token, size_t units,
                                                 UnitsWriter write_units, void* context);

// IPCIf::ParseMessage through `opened`, a buffer a server thread keeps between messages.
// `checked`, when given, says whether the check passed: a value of -1 or 120 alone cannot.
// `credential`, when given, is the text the sealed credential must open to, in place of the
// module's: a server or sender with a credential of its own checks against that.
int32_t ParseMessageWith(const ReceivedMessage& message, std::u16string& payload, Blob& opened,
                         bool* checked = nullptr, const std::u16string* credential = nullptr);

// The same for a server, which wants the text as narrow bytes: the payload is opened in
// place in `message.body` where the sealing allows it, and converted straight into `text`
// (whole, embedded zeros kept; its capacity reused), so that a message costs no more than its
// own bytes and its text. The sealed payload is gone afterwards.
// `encoding` says which: the compatible server's callback takes the ANSI code page, the own
// interface UTF-8 on every platform. The credential is `credential`, or the module's when null.
int32_t ParseMessageToText(ReceivedMessage& message, std::string& text, TextEncoding encoding,
                           bool* checked = nullptr, const std::u16string* credential = nullptr);

}  // namespace sealpipe

namespace IPC_ContextMenus {

using sealpipe::MessageType;
using sealpipe::MessageValue;
using sealpipe::ReceivedMessage;

// The codec. Stateless; made on the stack for each pack or parse. The virtual table's layout
// is kept as peers built against it expect: the four slots that repeat ParseText stay.
//
// A message whose lengths break its bounds (fewer than 13 bytes, a credential or payload that
// ends past the received bytes, a payload length below zero, an integer or list item past the
// end) is malformed: it parses as a failed check (-1, empty payload, integer -1, emptied list)
// and never gets the value-120 exemption. Nothing is read outside the received bytes.
class IPCIf {
 public:
  IPCIf() = default;
  IPCIf(const IPCIf&) = default;
  IPCIf& operator=(const IPCIf&) = default;
  virtual ~IPCIf();

  // Value and payload text when the credential check passes; -1 and an empty payload when it
  // fails. The check covers the payload too: one that is there (a non-zero length) but does not
  // open fails it.
  virtual int32_t ParseText(const ReceivedMessage& message, std::u16string& payload) const;
  virtual int32_t ParseTextSlot2(const ReceivedMessage& message, std::u16string& payload) const;
  // ParseText, but a failed credential with value 120 still returns 120 and the payload. A
  // payload that does not open gives -1 for every value, 120 included.
  virtual int32_t ParseMessage(const ReceivedMessage& message, std::u16string& payload) const;
  // Value and the unsealed 8-byte integer body; -1 and -1 when the check fails.
  virtual int32_t ParseInt64(const ReceivedMessage& message, int64_t& integer) const;
  virtual int32_t ParseTextSlot5(const ReceivedMessage& message, std::u16string& payload) const;
  // Appends the texts of a list body; on a failed check, or an item that does not open, empties
  // `texts`, earlier elements too.
  virtual void ParseTextList(const ReceivedMessage& message,
                             std::vector<std::u16string>& texts) const;
  virtual int32_t ParseTextSlot7(const ReceivedMessage& message, std::u16string& payload) const;
  virtual int32_t ParseTextSlot8(const ReceivedMessage& message, std::u16string& payload) const;

  // The complete wire message: the current ProtectedCredential and the sealed payload. The
  // caller holds ModuleLock. Empty when it cannot be allocated or exceeds 32-bit lengths.
  std::vector<uint8_t> PackMessage(MessageType type, MessageValue value,
                                   const std::u16string& payload) const;
};

}  // namespace IPC_ContextMenus

#endif  // SEALPIPE_CODEC_MESSAGE_H_
