// How a server instance of the Linux backend waits (listener_wait.cpp): in an epoll set of its
// own. Waiting for a client, the set holds the shared listener as an exclusive entry, so that a
// client wakes one waiting instance, not every one (which would cost each of the others a
// wake-up and an accept that finds nothing). Waiting on its connection, the set is polled
// beside it, without the listener. A cancel adds an always-readable event to the set, which
// wakes either wait now and every later one at once. So an instance holds two descriptors,
// its set and its connection.
#ifndef SEALPIPE_PLATFORM_LINUX_LISTENER_WAIT_H_
#define SEALPIPE_PLATFORM_LINUX_LISTENER_WAIT_H_

#include <cstdint>

#include "platform/linux/pipe_end.h"
#include "platform/linux/wait_time.h"

namespace sealpipe::platform::linux_backend {

// Gives a new server instance its set, which takes the listener with the first wait for a
// client. 0 or the error.
uint32_t OpenWaitSet(PipeEnd& end) noexcept;

// One wait of at most `wait` for a client on the instance's listener: 0 with `*revents` the
// listener's poll events (0 when the time passed), or kErrorOperationAborted.
uint32_t WaitForClient(PipeEnd& end, Nanoseconds wait, short* revents) noexcept;

// The set, with the listener taken out of it, for a wait on the instance's connection to poll
// beside the connection; -1 for a client end, which has none.
int WaitSetBesideConnection(PipeEnd& end) noexcept;

// From any thread, once the end's cancelled flag is set: makes the set readable for good.
void WakeWaitSetForGood(PipeEnd& end) noexcept;

// Closes the set of an instance that is being closed, before it lets its listener go.
void CloseWaitSet(PipeEnd& end) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_LISTENER_WAIT_H_
