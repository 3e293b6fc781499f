// The life of a listener's socket file in the Linux backend (socket_file.cpp): bound under a
// lock on its directory, replacing only a socket nobody listens on, and bound again when it is
// lost.
#ifndef SEALPIPE_PLATFORM_LINUX_SOCKET_FILE_H_
#define SEALPIPE_PLATFORM_LINUX_SOCKET_FILE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/linux/listener.h"
#include "platform/linux/wait_time.h"

namespace sealpipe::platform::linux_backend {

// How often instances check that the socket file still belongs to their listener: new ones
// when they are created, waiting ones between slices of their wait. Half a second, so that an
// idle server notices a lost socket file within a second.
constexpr std::chrono::milliseconds kSocketFileCheckInterval{500};

// Binds a new listener for `own_name`. Throws nothing but may fail with any error.
uint32_t BindListener(const std::string& own_name, Listener** created);
// With the registry lock held, at most once per check interval: binds the socket file again
// when it was lost.
void KeepReachable(Listener& listener, Clock::time_point now) noexcept;
// Whether the listener's path still names the socket file it bound.
bool PathIsBoundTo(const Listener& listener) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_SOCKET_FILE_H_
