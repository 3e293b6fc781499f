// Pipe addresses of the Linux backend (pipe_address.cpp): a pipe name's socket file and the
// address bind and connect take for it, and the account check of a connected peer.
#ifndef SEALPIPE_PLATFORM_LINUX_PIPE_ADDRESS_H_
#define SEALPIPE_PLATFORM_LINUX_PIPE_ADDRESS_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace sealpipe::platform::linux_backend {

// The own name of a valid pipe path in UTF-8, the file name of its socket; kErrorInvalidName
// for a path IsValidPipePath refuses or one with an unpaired surrogate. Throws bad_alloc.
uint32_t OwnNameOf(const std::u16string& name, std::string* own_name);

// Where the socket of a name lives. `file` is what lstat, unlink and the identity checks use;
// the address that bind and connect take has to fit sun_path (108 bytes), which a long pipe
// directory (under a deep home, say) leaves no room for. Such a socket is reached through a
// descriptor of its directory instead, as /proc/self/fd/N/NAME, which is short whatever the
// directory.
struct SocketPath {
  std::string directory;
  std::string own_name;
  std::string file;
  bool through_directory = false;
};

// Fills `path` for `own_name`; a client (`for_client`) takes a directory it trusted lately.
// Throws bad_alloc.
uint32_t SocketPathOf(const std::string& own_name, SocketPath* path, bool for_client = false);
// The address of `path`; `directory` is a descriptor of path.directory, needed (and then kept
// open by the caller until bind or connect returns) only when path.through_directory.
sockaddr_un AddressOf(const SocketPath& path, int directory) noexcept;
const sockaddr* AsSocketAddress(const sockaddr_un& address) noexcept;
// connect() to the socket of `path`, with a directory descriptor for as long as it needs one.
int ConnectToPath(int socket_descriptor, const SocketPath& path) noexcept;
// True when the peer of `connection` runs as `account` (SO_PEERCRED). `peer_process`, when
// given, receives the peer's process id from the same answer (0 unless it is that account).
bool PeerIsAccount(int connection, uid_t account, pid_t* peer_process) noexcept;
// The same for our own (effective) account.
bool PeerIsOurAccount(int connection) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_PIPE_ADDRESS_H_
