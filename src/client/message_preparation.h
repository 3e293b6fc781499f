// What every send does before it opens a pipe: credential, sealing and packing.
#ifndef SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_
#define SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/text_conversion.h"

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

// PrepareMessage for a payload of `units` UTF-16 units that `write_units` makes straight in the
// message, where they are sealed in place: the message is the only buffer of the payload's size
// a send makes. kErrorInvalidParameter also when the writer fails.
uint32_t PrepareMessageFromUnits(uint8_t type, uint32_t value, size_t units,
                                 UnitsWriter write_units, void* context,
                                 std::vector<uint8_t>* message,
                                 const std::u16string* credential = nullptr) noexcept;

// PrepareMessage for `ansi`, a text in the ANSI code page converted whole (embedded zeros kept)
// straight into the message, with the module's credential. Refused (kErrorInvalidParameter) as
// PayloadFromAnsi refuses a text: by its size, then by its units, before anything is allocated
// for them, and when it does not convert.
uint32_t PrepareMessageFromAnsi(uint8_t type, uint32_t value, std::string_view ansi,
                                std::vector<uint8_t>* message) noexcept;

// The payload of `ansi`, a text in the ANSI code page converted whole (embedded zeros kept),
// converted only when it may fit in a message: a text longer than kMaxAnsiTextBytes is refused
// by its size alone, before a byte of it is read, and one with more than kMaxPayloadUnits units
// by their count, before anything is allocated for them. kErrorInvalidParameter for those and
// for a text that does not convert; never for a text whose message would fit.
uint32_t PayloadFromAnsi(std::string_view ansi, std::u16string* payload) noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_
