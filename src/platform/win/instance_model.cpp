// How Win32 pipe instances take clients and end connections: each instance is connected to a
// client of its own, DisconnectNamedPipe discards what the client has not read, and the end of
// a connection reads the same whether or not the server read everything first.
#include "platform/platform.h"

namespace sealpipe::platform {

bool PipeInstancesShareAQueue() noexcept { return false; }

bool DisconnectKeepsUnreadWrites() noexcept { return false; }

uint32_t TakeRefusedPeers(PipeHandle&) noexcept { return 0; }

bool EndOfConnectionTellsUnreadBytes() noexcept { return false; }

}  // namespace sealpipe::platform
