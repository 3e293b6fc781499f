// The one piece of state the library shares between threads: credential, sealed credential,
// the server's pipe name and the host callback, all guarded by ModuleLock (the callback is
// written under it and read without it).
#ifndef SEALPIPE_STATE_MODULE_STATE_H_
#define SEALPIPE_STATE_MODULE_STATE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sealpipe.h"

namespace sealpipe {

struct ModuleState {
  // Held only while the fields below are read or written and while a message is prepared;
  // never during pipe I/O, a wait for a pipe, or a host callback.
  std::mutex ModuleLock;
  std::u16string CredentialText;
  std::vector<uint8_t> ProtectedCredential;
  std::u16string ServerPipeName;
  // Read without the lock: every message of the compatible server reads it, and a pointer needs
  // no lock to be read whole.
  std::atomic<MessageCallback> callback{nullptr};
};

// The process's state. It is never destroyed: listener and instance threads are detached and
// may still run while the process exits, after static destructors would have torn it down.
ModuleState& State() noexcept;

// The module state's part in the library's lifecycle (lifecycle/lifecycle.cpp): made at load,
// and ModuleLock held across a fork, so that a child never finds it taken by a thread it does
// not have (a child that prepares a message would hang). The same release serves both sides.
void ModuleStateAtLoad();
void ModuleStateBeforeFork() noexcept;
void ModuleStateAfterFork() noexcept;

// Sets CredentialText to this build's credential. The caller holds ModuleLock.
void BuildCredential();

// Seals CredentialText afresh into ProtectedCredential (empty when sealing fails). The caller
// holds ModuleLock and has called BuildCredential.
void RefreshProtectedCredential();

}  // namespace sealpipe

#endif  // SEALPIPE_STATE_MODULE_STATE_H_
