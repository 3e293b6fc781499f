#include "state/module_state.h"

#include <new>

#include "codec/credential.h"
#include "codec/text_conversion.h"

namespace sealpipe {

ModuleState& State() noexcept {
  // Constructed in place when the library is loaded (ModuleStateAtLoad), or on an earlier first
  // use, and deliberately never destroyed (see the header).
  alignas(ModuleState) static unsigned char storage[sizeof(ModuleState)];
  static ModuleState* const state = new (storage) ModuleState();
  return *state;
}

void ModuleStateAtLoad() { State(); }

void ModuleStateBeforeFork() noexcept { State().ModuleLock.lock(); }

void ModuleStateAfterFork() noexcept { State().ModuleLock.unlock(); }

void BuildCredential() {
  ModuleState& state = State();
  // The value never changes once set, so later calls need not allocate again.
  if (state.CredentialText.empty()) state.CredentialText = BuiltInCredential();
}

void RefreshProtectedCredential() {
  ModuleState& state = State();
  state.ProtectedCredential = ProtectText(state.CredentialText);
}

}  // namespace sealpipe
