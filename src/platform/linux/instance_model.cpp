// How the Linux backend's pipe instances take clients and end connections: all instances of a
// name in a process accept from one listening socket (see named_pipe.cpp), and a connection is
// a socket pair whose records survive the close of the end that sent them.
#include "platform/platform.h"

namespace sealpipe::platform {

bool PipeInstancesShareAQueue() noexcept { return true; }

bool DisconnectKeepsUnreadWrites() noexcept { return true; }

// A Unix socket closed with records of its peer still queued resets the peer (ECONNRESET).
bool EndOfConnectionTellsUnreadBytes() noexcept { return true; }

}  // namespace sealpipe::platform
