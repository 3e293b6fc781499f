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

uint32_t PrepareMessage(uint8_t type, uint32_t value, const std::u16string& payload,
                        std::vector<uint8_t>* message, const std::u16string* credential) noexcept {
  try {
    message->clear();
    // A text whose units alone exceed the limit cannot fit; refuse it before sealing it.
    if (payload.size() > kMaxPayloadUnits) return platform::kErrorInvalidParameter;
    Blob token;
    if (credential != nullptr) {
      // A caller's own credential is its own: the module's state is neither read nor written.
      token = SealedCredential(*credential);
    } else {
      std::u16string module_credential;
      {
        ModuleState& state = State();
        std::lock_guard<std::mutex> guard(state.ModuleLock);
        BuildCredential();
        module_credential = state.CredentialText;
      }
      token = SealedCredential(module_credential);
      ModuleState& state = State();
      std::lock_guard<std::mutex> guard(state.ModuleLock);
      state.ProtectedCredential = token;
    }
    *message = PackWireMessageSealing(type, value, token, payload);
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
