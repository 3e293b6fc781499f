// The part of every send that runs under ModuleLock: credential, sealing and packing.
#ifndef SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_
#define SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sealpipe {

// Builds the credential, seals it afresh and packs (type, value, payload) into a wire message,
// all under ModuleLock, which it releases on every way out. Empty only when allocation fails.
std::vector<uint8_t> PrepareMessage(uint8_t type, uint32_t value, const std::u16string& payload);

}  // namespace sealpipe

#endif  // SEALPIPE_CLIENT_MESSAGE_PREPARATION_H_
