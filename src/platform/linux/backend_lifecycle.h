// The parts of the Linux backend that hold process-wide state, and what each does when the
// library is loaded, around a fork() and at exit. backend_lifecycle.cpp calls them in the order
// their locks nest, as the platform contract's one set of backend hooks.
#ifndef SEALPIPE_PLATFORM_LINUX_BACKEND_LIFECYCLE_H_
#define SEALPIPE_PLATFORM_LINUX_BACKEND_LIFECYCLE_H_

#include <cstdint>

namespace sealpipe::platform::linux_backend {

// Listeners (listener_registry.cpp). Their lock is held while a listener binds, which looks up
// the pipe directory; the child closes and forgets the parent's listeners. At exit the socket
// files this process bound are removed and a reaper still waiting out a grace is joined.
void ListenersAtLoad();
void LockListenersBeforeFork() noexcept;
void UnlockListenersAfterFork() noexcept;
void ForgetListenersInForkedChild() noexcept;
void ListenersAtExit() noexcept;

// The pipe directory, chosen on first use (user_directory.cpp).
void LockPipeDirectoryBeforeFork() noexcept;
void UnlockPipeDirectoryAfterFork() noexcept;

// The sealing key and nonces (sealing.cpp). A child draws a nonce prefix of its own.
void SealingAtLoad();
void LockSealingBeforeFork() noexcept;
void UnlockSealingInParent() noexcept;
void RenewSealingInChild() noexcept;

// Whether the lifecycle's fork handlers were registered (thread.cpp): until they are, and if
// they never are, nothing may count on a fork hook having run in a child.
bool ForkHandlersRegistered() noexcept;
// The forking thread is another thread in the child: its cached id goes (thread.cpp).
void ForgetThreadIdInForkedChild() noexcept;

// Moves on before and after every fork() of this process (backend_lifecycle.cpp). A connection
// closed at another value than the one it was opened at may have a copy in a forked child,
// which keeps it open for the peer after our close; at the same value, with the fork handlers
// registered, no child can hold one, so the close alone ends the connection.
uint64_t ForkEpoch() noexcept;
bool MayHaveForkedCopy(uint64_t epoch_at_open) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_BACKEND_LIFECYCLE_H_
