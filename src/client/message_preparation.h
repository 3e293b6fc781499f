// What every send does before it opens a pipe: credential, sealing and packing.
#ifndef SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_
#define SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sealpipe {

// Builds the credential, seals it afresh and packs (type, value, payload) into a wire message.
// Only reading and storing the shared credential happens under ModuleLock; both seals run
// outside it, so that one long payload does not hold up every other sender. Empty when
// allocation fails or the message would exceed the message limit.
std::vector<uint8_t> PrepareMessage(uint8_t type, uint32_t value, const std::u16string& payload);

// The same, saying why it failed: kErrorInvalidParameter for a message above the limit,
// kErrorNotEnoughMemory when it could not be built. With `credential` given, that text is
// sealed instead of the module's, and the module's state is left alone.
uint32_t PrepareMessage(uint8_t type, uint32_t value, const std::u16string& payload,
                        std::vector<uint8_t>* message,
                        const std::u16string* credential = nullptr) noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_
