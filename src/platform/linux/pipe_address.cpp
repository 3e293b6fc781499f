// Pipe addresses of the Linux backend: "\\.\pipe\NAME" is the socket PipeDirectory()/NAME, in
// UTF-8.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/pipe_address.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/user_directory.h"
#include "platform/platform.h"
#include "util/utf.h"

namespace sealpipe::platform::linux_backend {
namespace {

constexpr size_t kPipePrefixLength = sizeof(kPipePrefix) / sizeof(kPipePrefix[0]) - 1;

constexpr char kDescriptorPathPrefix[] = "/proc/self/fd/";
// The prefix, the longest descriptor number and the slash.
constexpr size_t kDescriptorPathOverhead = sizeof(kDescriptorPathPrefix) - 1 + 10 + 1;

}  // namespace

// The own name in UTF-8 is the file name of the socket. An unpaired surrogate has no UTF-8
// form; replacing it would give two different pipe names one socket, so such a name is refused.
uint32_t OwnNameOf(const std::u16string& name, std::string* own_name) {
  if (!IsValidPipePath(name) ||
      !utf::Utf16ToUtf8Strict(std::u16string_view(name).substr(kPipePrefixLength), own_name)) {
    return kErrorInvalidName;
  }
  return kErrorSuccess;
}

// No private directory means no pipe can be trusted there, which the caller learns as access
// denied. A name that fits neither form is invalid, whatever the directory.
uint32_t SocketPathOf(const std::string& own_name, SocketPath* path, bool for_client) {
  path->directory =
      for_client ? linux_backend::ClientPipeDirectory() : linux_backend::PipeDirectory();
  if (path->directory.empty()) {
    return kErrorAccessDenied;
  }
  path->own_name = own_name;
  // Every open builds this path: one allocation, not a temporary for each piece.
  std::string file;
  file.reserve(path->directory.size() + 1 + own_name.size());
  file.append(path->directory).append(1, '/').append(own_name);
  path->file = std::move(file);
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
  path->through_directory = path->file.size() >= kRoom;
  if (path->through_directory && kDescriptorPathOverhead + own_name.size() >= kRoom) {
    return kErrorInvalidName;
  }
  return kErrorSuccess;
}

sockaddr_un AddressOf(const SocketPath& path, int directory) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.through_directory) {
    snprintf(address.sun_path, sizeof(address.sun_path), "%s%d/%s", kDescriptorPathPrefix,
             directory, path.own_name.c_str());
  } else {
    std::memcpy(address.sun_path, path.file.data(), path.file.size());
  }
  return address;
}

const sockaddr* AsSocketAddress(const sockaddr_un& address) noexcept {
  return reinterpret_cast<const sockaddr*>(&address);
}

int ConnectToPath(int socket_descriptor, const SocketPath& path) noexcept {
  UniqueFd directory;
  if (path.through_directory) {
    directory.reset(open(path.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
      return -1;
    }
  }
  const sockaddr_un address = AddressOf(path, directory.get());
  return connect(socket_descriptor, AsSocketAddress(address), sizeof(address));
}

// True when the peer of `connection` runs as `account`. The pipe directory already
// keeps other accounts out; this holds even where it does not (a root process, a directory
// opened up by hand, a socket passed on).
bool PeerIsAccount(int connection, uid_t account, pid_t* peer_process) noexcept {
  ucred peer{};
  socklen_t size = sizeof(peer);
  const bool ours = getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                    size == sizeof(peer) && peer.uid == account;
  if (peer_process != nullptr) {
    *peer_process = ours ? peer.pid : 0;
  }
  return ours;
}

bool PeerIsOurAccount(int connection) noexcept {
  return PeerIsAccount(connection, geteuid(), nullptr);
}

}  // namespace sealpipe::platform::linux_backend
