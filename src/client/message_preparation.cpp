#include "client/message_preparation.h"

#include <mutex>
#include <utility>

#include "client/credential_reuse.h"
#include "codec/message.h"
#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "state/module_state.h"
#include "state/settings.h"

namespace sealpipe {

namespace {

// The credential sealed for one message: the caller's own, or the module's, which is built first
// and stored as the one this sender last sent.
Blob SealedToken(const std::u16string* credential) {
  // A caller's own credential is its own: the module's state is neither read nor written.
  if (credential != nullptr) return SealedCredential(*credential);
  // Copied into a buffer of this thread's that keeps its capacity: every sender makes the copy
  // under the module lock, and an allocation there would hold the lock the longer.
  thread_local std::u16string module_credential;
  {
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.ModuleLock);
    BuildCredential();
    module_credential = state.CredentialText;
  }
  Blob token = SealedCredential(module_credential);
  ModuleState& state = State();
  std::lock_guard<std::mutex> guard(state.ModuleLock);
  state.ProtectedCredential = token;
  return token;
}

// Packs the message with `pack(token)` and checks its size.
template <typename Pack>
uint32_t PrepareWith(std::vector<uint8_t>* message, const std::u16string* credential,
                     Pack&& pack) noexcept {
  try {
    message->clear();
    *message = pack(SealedToken(credential));
    if (message->empty()) return platform::kErrorNotEnoughMemory;
    if (message->size() > kMaxMessageBytes) {
      message->clear();
      return platform::kErrorInvalidParameter;
    }
    return platform::kErrorSuccess;
  } catch (...) {
    message->clear();
    return platform::kErrorNotEnoughMemory;
  }
}

}  // namespace

uint32_t PrepareMessage(uint8_t type, uint32_t value, const std::u16string& payload,
                        std::vector<uint8_t>* message, const std::u16string* credential) noexcept {
  message->clear();
  // A text whose units alone exceed the limit cannot fit; refuse it before sealing it.
  if (payload.size() > kMaxPayloadUnits) return platform::kErrorInvalidParameter;
  return PrepareWith(message, credential, [&](const Blob& token) {
    return PackWireMessageSealing(type, value, token, payload);
  });
}

uint32_t PrepareMessageFromUnits(uint8_t type, uint32_t value, size_t units,
                                 UnitsWriter write_units, void* context,
                                 std::vector<uint8_t>* message,
                                 const std::u16string* credential) noexcept {
  message->clear();
  if (units > kMaxPayloadUnits) return platform::kErrorInvalidParameter;
  // The writer's failure must not pass for an empty payload, as a failed seal would.
  struct Made {
    UnitsWriter write_units;
    void* context;
    bool made;
  } made{write_units, context, units == 0};
  const uint32_t error = PrepareWith(message, credential, [&](const Blob& token) {
    return PackWireMessageSealingUnits(
        type, value, token, units,
        [](void* writer, char16_t* out, size_t count) {
          Made& into = *static_cast<Made*>(writer);
          into.made = into.write_units(into.context, out, count);
          return into.made;
        },
        &made);
  });
  if (error != platform::kErrorSuccess) return error;
  if (!made.made) {
    message->clear();
    return platform::kErrorInvalidParameter;
  }
  return platform::kErrorSuccess;
}

uint32_t PrepareMessageFromAnsi(uint8_t type, uint32_t value, std::string_view ansi,
                                std::vector<uint8_t>* message) noexcept {
  message->clear();
  if (ansi.size() > kMaxAnsiTextBytes) return platform::kErrorInvalidParameter;
  size_t units = 0;
  if (!ansi.empty()) {
    const int counted =
        platform::AnsiToUtf16Units(ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    // Counted before anything is allocated for them, like PayloadFromAnsi's.
    if (counted <= 0 || static_cast<size_t>(counted) > kMaxPayloadUnits) {
      return platform::kErrorInvalidParameter;
    }
    units = static_cast<size_t>(counted);
  }
  return PrepareMessageFromUnits(
      type, value, units,
      [](void* text, char16_t* out, size_t count) {
        const std::string_view& from = *static_cast<const std::string_view*>(text);
        const int written = platform::AnsiToUtf16Units(from.data(), static_cast<int>(from.size()),
                                                       out, static_cast<int>(count));
        return written > 0 && static_cast<size_t>(written) == count;
      },
      &ansi, message);
}

uint32_t PayloadFromAnsi(std::string_view ansi, std::u16string* payload) noexcept {
  payload->clear();
  if (ansi.empty()) return platform::kErrorSuccess;
  if (ansi.size() > kMaxAnsiTextBytes) return platform::kErrorInvalidParameter;
  *payload = AnsiToWideWhole(ansi, kMaxPayloadUnits);
  return payload->empty() ? platform::kErrorInvalidParameter : platform::kErrorSuccess;
}

std::vector<uint8_t> PrepareMessage(uint8_t type, uint32_t value, const std::u16string& payload) {
  std::vector<uint8_t> message;
  PrepareMessage(type, value, payload, &message);
  return message;
}

}  // namespace sealpipe
