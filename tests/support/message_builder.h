// Wire messages for tests: packed by the library's own codec, as a peer would send them, or laid
// out field by field, for requests no peer would send.
#ifndef SEALPIPE_TESTS_SUPPORT_MESSAGE_BUILDER_H_
#define SEALPIPE_TESTS_SUPPORT_MESSAGE_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sealpipe::test {

// What a peer of this build sends: this build's credential, sealed afresh, and the payload.
std::vector<uint8_t> PackOwnMessage(uint8_t type, uint32_t value, const std::u16string& payload);

// What a peer built with `credential` instead of this build's credential text sends. It seals
// for the current user, so only the credential comparison can tell it apart.
std::vector<uint8_t> PackMessageWithCredential(const std::u16string& credential, uint8_t type,
                                               uint32_t value, const std::u16string& payload);

// This build's credential text (what PackOwnMessage seals).
std::u16string OwnCredentialText();

// The 13 fixed bytes (total_length, type, value, token_length, little-endian) and nothing else.
std::vector<uint8_t> FixedFields(uint32_t total_length, uint8_t type, uint32_t value,
                                 uint32_t token_length);

void AppendUint32Le(std::vector<uint8_t>& bytes, uint32_t number);
uint32_t Uint32LeAt(const std::vector<uint8_t>& bytes, size_t offset);
void SetUint32LeAt(std::vector<uint8_t>& bytes, size_t offset, uint32_t number);

// An ASCII text of `length` characters cycling through letters and digits, for payloads whose
// sealed form must exceed a given size.
std::u16string LongAsciiText(size_t length);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_MESSAGE_BUILDER_H_
