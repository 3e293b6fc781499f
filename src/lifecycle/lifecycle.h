// The library's whole life in a process: what it makes when it is loaded, what it does around
// a fork() and what it does at exit, for every subsystem, in one ordered chain (lifecycle.cpp).
//
// Nothing calls into the chain: it registers itself, once, when the library is loaded. What a
// subsystem needs from it is each subsystem's own business, declared beside the subsystem
// (console/console.h, state/module_state.h, server/pipe_server.h, platform/platform.h).
#ifndef SEALPIPE_LIFECYCLE_LIFECYCLE_H_
#define SEALPIPE_LIFECYCLE_LIFECYCLE_H_

#include <cstdint>

namespace sealpipe::lifecycle {

// How many fork()s lie between this process and the one the library was loaded in: 0 there,
// one more in each child that goes on without exec. Something that records the value when it
// starts threads can tell later, in one relaxed load, that it now runs in a child, where those
// threads do not exist and must be neither waited for nor joined.
uint64_t ForkGeneration() noexcept;

}  // namespace sealpipe::lifecycle

#endif  // SEALPIPE_LIFECYCLE_LIFECYCLE_H_
