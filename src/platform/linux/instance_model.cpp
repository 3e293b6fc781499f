// How the Linux backend's pipe instances take clients: all instances of a name in a process
// accept from one listening socket (see named_pipe.cpp).
#include "platform/platform.h"

namespace sealpipe::platform {

bool PipeInstancesShareAQueue() noexcept { return true; }

}  // namespace sealpipe::platform
