/*
 * Builds request bytes either through the library's packing code or from the little-endian helpers
 * below. PackMessageWithCredential and OwnCredentialText work on the process-wide ModuleState and
 * hold its ModuleLock throughout. The field helpers touch only their arguments, so they need no
 * lock.
 */
#include "support/message_builder.h"

#include <mutex>
#include <utility>

#include "client/message_preparation.h"
#include "codec/message.h"
#include "codec/text_conversion.h"
#include "state/module_state.h"

namespace sealpipe::test {

std::vector<uint8_t> PackOwnMessage(uint8_t type, uint32_t value, const std::u16string& payload) {
  return PrepareMessage(type, value, payload);
}

std::vector<uint8_t> PackMessageWithCredential(const std::u16string& credential, uint8_t type,
                                               uint32_t value, const std::u16string& payload) {
  // The std::mutex locked next is not recursive, so nothing called while it is held may lock it
  // again.
  ModuleState& state = State();
  std::lock_guard<std::mutex> guard(state.ModuleLock);
  // PackMessage seals whatever ProtectedCredential holds; the own one is put back so that the
  // process's other senders are unaffected (they refresh it before every send anyway).
  std::vector<uint8_t> own = std::move(state.ProtectedCredential);
  state.ProtectedCredential = ProtectText(credential);
  std::vector<uint8_t> message = IPC_ContextMenus::IPCIf().PackMessage(type, value, payload);
  state.ProtectedCredential = std::move(own);
  return message;
}

std::u16string OwnCredentialText() {
  ModuleState& state = State();
  std::lock_guard<std::mutex> guard(state.ModuleLock);
  BuildCredential();
  // The returned copy is made before the guard releases the lock.
  return state.CredentialText;
}

std::vector<uint8_t> FixedFields(uint32_t total_length, uint8_t type, uint32_t value,
                                 uint32_t token_length) {
  std::vector<uint8_t> bytes;
  // Both lengths are written as given, unchecked, so a test can claim sizes that do not match. The
  // fields start at offsets 0, 4, 5 and 9.
  AppendUint32Le(bytes, total_length);
  bytes.push_back(type);
  AppendUint32Le(bytes, value);
  AppendUint32Le(bytes, token_length);
  return bytes;
}

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void AppendUint32Le(std::vector<uint8_t>& bytes, uint32_t number) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<uint8_t>(number >> shift));
}

// Bytes past the end count as zero: {0x01, 0x02} read at offset 0 gives 0x0201.
uint32_t Uint32LeAt(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t number = 0;
  for (size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) {
    // Widened before the shift, since a byte promoted to int could overflow when shifted by 24.
    number |= uint32_t{bytes[offset + i]} << (8 * i);
  }
  return number;
}

void SetUint32LeAt(std::vector<uint8_t>& bytes, size_t offset, uint32_t number) {
  // Grows the vector with zeros when needed and never shrinks it: offset 13 in a 13-byte vector
  // makes it 17 bytes.
  if (bytes.size() < offset + 4) bytes.resize(offset + 4);
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(number >> (8 * i));
}

std::u16string LongAsciiText(size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::u16string text(length, u' ');
  // 36 is 26 letters plus 10 digits, so index 36 is 'a' again and the terminating null is never
  // used.
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(kAlphabet[i % 36]);
  return text;
}

}  // namespace sealpipe::test
