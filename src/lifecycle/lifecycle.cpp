#include "lifecycle/lifecycle.h"

#include <atomic>
#include <cstdlib>

#include "client/credential_reuse.h"
#include "codec/verified_credentials.h"
#include "compat/compatible_server.h"
#include "console/console.h"
#include "platform/platform.h"
#include "server/pipe_server.h"
#include "state/module_state.h"

namespace sealpipe::lifecycle {
namespace {

// Constant-initialised: readable before the chain below is registered, and in a child at once.
std::atomic<uint64_t> fork_generation{0};

// One subsystem's part in the chain. `at_load` makes its process-wide state; the fork hooks
// take its locks before a fork, release them in the parent, and in the child release them and
// forget whatever belongs to the parent's threads.
struct Subsystem {
  void (*at_load)();
  void (*before_fork)() noexcept;
  void (*after_fork_in_parent)() noexcept;
  void (*after_fork_in_child)() noexcept;
};

// Outermost first: the order in which a thread may hold their locks at once. The compatible
// start holds its lock while it takes the module lock; code under the module lock prints and
// seals; the kept and verified blobs' locks are held for copies and compares only (and, though
// the order allows it, never under the module lock: every message takes both, and nesting them
// makes each wait behind the other); the console and the backend's parts take no lock of the
// subsystems before them.
constexpr Subsystem kSubsystems[] = {
    {CompatibleServerAtLoad, CompatibleServerBeforeFork, CompatibleServerAfterForkInParent,
     CompatibleServerAfterForkInChild},
    {ModuleStateAtLoad, ModuleStateBeforeFork, ModuleStateAfterFork, ModuleStateAfterFork},
    {SealedCredentialsAtLoad, SealedCredentialsBeforeFork, SealedCredentialsAfterFork,
     SealedCredentialsAfterFork},
    {VerifiedCredentialsAtLoad, VerifiedCredentialsBeforeFork, VerifiedCredentialsAfterFork,
     VerifiedCredentialsAfterFork},
    {ConsoleAtLoad, ConsoleBeforeFork, ConsoleAfterForkInParent, ConsoleAfterForkInChild},
    {platform::BackendAtLoad, platform::BackendBeforeFork, platform::BackendAfterForkInParent,
     platform::BackendAfterForkInChild},
};
constexpr size_t kSubsystemCount = sizeof(kSubsystems) / sizeof(kSubsystems[0]);

// One handler trio for the whole library, as one pthread_atfork call, rather than one per
// subsystem. The C library runs separately registered prepare handlers in the reverse order of
// their registration and the others in that order, so several registrations would nest the
// locks only if every subsystem registered in exactly the right order, at a time nobody can
// pin down. Here the order is written once: every lock is taken before the fork outer to
// inner, as the library nests them (so the forking thread waits, like any other thread, for
// whoever holds one), and released after it inner to outer; the child, whose only thread is
// the one that forked, also resets each subsystem's record of threads it does not have.
void BeforeFork() {
  for (size_t index = 0; index < kSubsystemCount; ++index) kSubsystems[index].before_fork();
}

void AfterForkInParent() {
  for (size_t index = kSubsystemCount; index-- > 0;) kSubsystems[index].after_fork_in_parent();
}

void AfterForkInChild() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  for (size_t index = kSubsystemCount; index-- > 0;) kSubsystems[index].after_fork_in_child();
}

// At exit the console's queue is written within its bound, or dropped and counted; then the
// backend removes what this process made that would outlive it (socket files). When the exit
// has already ended every other thread (a DLL detached from an exiting Windows process), the
// writer that would drain the queue is gone, and waiting on anything it or another ended thread
// held would hang the exit for good: the console then only drops and counts.
void AtExit() {
  if (platform::ExitHasEndedOtherThreads()) {
    ConsoleAtExitAfterThreadsEnded();
  } else {
    ConsoleAtExit();
  }
  platform::BackendAtExit();
}

bool RegisterAtLoad() noexcept {
  // Every registry a fork handler touches exists before the handlers do, and is built here,
  // while nothing can fork: a registry built on first use could be caught half built by a fork
  // in another thread, and the child would wait for good for the thread that was building it.
  for (const Subsystem& subsystem : kSubsystems) {
    try {
      subsystem.at_load();
    } catch (...) {
      // Out of memory at load: that subsystem makes its state on first use instead.
    }
  }
  const bool fork_handlers =
      platform::RegisterForkHandlers(BeforeFork, AfterForkInParent, AfterForkInChild);
  // Registered from the library, so the C library runs it when the library is unloaded too.
  const bool exit_hook = std::atexit(AtExit) == 0;
  return fork_handlers && exit_hook;
}

}  // namespace

uint64_t ForkGeneration() noexcept { return fork_generation.load(std::memory_order_relaxed); }

}  // namespace sealpipe::lifecycle

// The registration, when the library is loaded (or a program that links the static core
// starts). Nothing refers to this object, so src/CMakeLists.txt names it to the linker: a
// static archive would otherwise leave it out of the program.
extern "C" const bool sealpipe_lifecycle_registered = sealpipe::lifecycle::RegisterAtLoad();
