#include "state/module_state.h"

#include <new>

#include "codec/credential.h"
#include "codec/text_conversion.h"
#include "compat/compatible_server.h"
#include "console/console.h"
#include "platform/platform.h"

namespace sealpipe {

ModuleState& State() noexcept {
  // Constructed in place on first use and deliberately never destroyed (see the header).
  alignas(ModuleState) static unsigned char storage[sizeof(ModuleState)];
  static ModuleState* const state = new (storage) ModuleState();
  return *state;
}

namespace {

// No lock of the library may be held by another thread at the moment of a fork: the child
// would find it locked for good (a child that prepares a message would hang). Each lock is
// taken before the fork, in the order the library nests them, and released on both sides.
void BeforeFork() {
  CompatibleServerBeforeFork();
  State().ModuleLock.lock();
  ConsoleBeforeFork();
}

void AfterForkInParent() {
  ConsoleAfterForkInParent();
  State().ModuleLock.unlock();
  CompatibleServerAfterForkInParent();
}

void AfterForkInChild() {
  ConsoleAfterForkInChild();
  State().ModuleLock.unlock();
  CompatibleServerAfterForkInChild();
}

// Registered when the library is loaded; glibc drops the handlers again when it is unloaded.
const bool fork_handlers_registered = [] {
  platform::RegisterForkHandlers(BeforeFork, AfterForkInParent, AfterForkInChild);
  return true;
}();

}  // namespace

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
