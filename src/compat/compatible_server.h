// The compatible server: one per process, started by StartIpcServer, never stopped.
#ifndef SEALPIPE_COMPAT_COMPATIBLE_SERVER_H_
#define SEALPIPE_COMPAT_COMPATIBLE_SERVER_H_

#include "server/pipe_server.h"

namespace sealpipe {

// How the compatible server delivers: to the newest MessageCallback in the module state.
Delivery CompatibleDelivery() noexcept;

// The compatible server's part in the library's lifecycle (lifecycle/lifecycle.cpp): its state
// is made at load, its lock is held across a fork, and a child forgets the parent's server
// (whose threads it does not have), so that a start in the child serves on its own.
void CompatibleServerAtLoad();
void CompatibleServerBeforeFork() noexcept;
void CompatibleServerAfterForkInParent() noexcept;
void CompatibleServerAfterForkInChild() noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_COMPAT_COMPATIBLE_SERVER_H_
