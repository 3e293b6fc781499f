// How Win32 pipe instances take clients: each instance is connected to a client of its own.
#include "platform/platform.h"

namespace sealpipe::platform {

bool PipeInstancesShareAQueue() noexcept { return false; }

}  // namespace sealpipe::platform
