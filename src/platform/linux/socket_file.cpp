// The socket file of a listener in the Linux backend: bound under a lock on its directory,
// replacing only a socket file nobody listens on (the stale-socket probe), and bound again at
// the same descriptor number when someone removed or replaced it.
#include "platform/linux/socket_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/linux/error.h"
#include "platform/linux/listen_queue_observer.h"
#include "platform/linux/pipe_address.h"
#include "platform/platform.h"

namespace sealpipe::platform::linux_backend {
namespace {

// The instance maximum of the Win32 pipe. Linux queues backlog + 1 clients before a
// non-blocking connect fails with EAGAIN.
constexpr int kListenBacklog = 255;

}  // namespace

bool PathIsBoundTo(const Listener& listener) noexcept {
  struct stat status;
  return lstat(listener.path.c_str(), &status) == 0 && status.st_ino == listener.inode &&
         status.st_dev == listener.device;
}

namespace {

// Serialises socket replacement between processes. Without it two servers starting together
// could each find the other's socket bound but not yet listening, take it for a dead one and
// unlink it. Every server binds under this lock, so a probe made under it sees either no socket
// or one that is already listening. The lock dies with its holder, so a crash cannot wedge it.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory) noexcept
      : descriptor_(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (descriptor_) {
      while (flock(descriptor_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // The locked directory, for addresses that go through it; -1 when it could not be opened.
  int descriptor() const noexcept { return descriptor_.get(); }

 private:
  UniqueFd descriptor_;
};

enum class SocketOwner { kNobody, kLiveServer, kNotOurs };

// Asks the socket file at `path` whether anyone still listens on it. A refused connection
// means its server has died and left the file behind. The probe does not block, so a full
// queue of another server still counts as that server being alive.
SocketOwner ProbeSocketFile(const SocketPath& path, const sockaddr_un& address) noexcept {
  struct stat status;
  if (lstat(path.file.c_str(), &status) != 0) {
    return errno == ENOENT ? SocketOwner::kNobody : SocketOwner::kNotOurs;
  }
  if (!S_ISSOCK(status.st_mode)) {
    // connect() refuses a plain file just as it refuses a dead socket; neither kind of probe
    // result may remove a file that is not a socket.
    return SocketOwner::kNotOurs;
  }
  const UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) {
    return SocketOwner::kNotOurs;
  }
  const int result = connect(probe.get(), AsSocketAddress(address), sizeof(address));
  const int error = result == 0 ? 0 : errno;
  if (result == 0 || error == EAGAIN) {
    return SocketOwner::kLiveServer;
  }
  if (error == ECONNREFUSED || error == ENOENT) {
    return SocketOwner::kNobody;
  }
  return SocketOwner::kNotOurs;
}

// A listening socket bound to a file, and that file's identity.
struct BoundSocket {
  UniqueFd descriptor;
  SocketPath path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens on the socket of `own_name`, replacing only a socket file that nobody
// listens on any more.
uint32_t BindSocket(const std::string& own_name, BoundSocket* bound) {
  SocketPath& path = bound->path;
  if (const uint32_t result = SocketPathOf(own_name, &path)) {
    return result;
  }
  // Non-blocking: ConnectPipeInstance tries accept first and polls only on an empty queue.
  UniqueFd descriptor(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!descriptor) {
    return Win32ErrorFromErrno(errno);
  }
  // Accepted sockets inherit SO_PASSCRED. Every record then carries the sender's credentials,
  // and that is how a read tells a zero-length message (credentials) from the end of the
  // connection (none); recv returns 0 for both.
  const int enable = 1;
  if (setsockopt(descriptor.get(), SOL_SOCKET, SO_PASSCRED, &enable, sizeof(enable)) != 0) {
    return Win32ErrorFromErrno(errno);
  }

  DirectoryLock directory_lock(path.directory);
  if (path.through_directory && directory_lock.descriptor() < 0) {
    return Win32ErrorFromErrno(errno);
  }
  const sockaddr_un address = AddressOf(path, directory_lock.descriptor());
  int bind_result = bind(descriptor.get(), AsSocketAddress(address), sizeof(address));
  if (bind_result != 0 && errno == EADDRINUSE) {
    switch (ProbeSocketFile(path, address)) {
      case SocketOwner::kNobody:
        if (unlink(path.file.c_str()) != 0 && errno != ENOENT) {
          break;
        }
        bind_result = bind(descriptor.get(), AsSocketAddress(address), sizeof(address));
        break;
      case SocketOwner::kLiveServer:
      case SocketOwner::kNotOurs:
        errno = EADDRINUSE;
        break;
    }
  }
  if (bind_result != 0) {
    return errno == EADDRINUSE ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
  }

  // bind() applies the umask to the socket file; one that strips the owner's write bit (0777,
  // say) leaves a socket that only root could connect to. The directory is private, so the path
  // is still the file bind() made.
  struct stat status;
  if (chmod(path.file.c_str(), 0600) != 0 || lstat(path.file.c_str(), &status) != 0 ||
      listen(descriptor.get(), kListenBacklog) != 0) {
    const int error = errno;
    unlink(path.file.c_str());
    return Win32ErrorFromErrno(error);
  }
  bound->descriptor = std::move(descriptor);
  bound->device = status.st_dev;
  bound->inode = status.st_ino;
  return kErrorSuccess;
}

}  // namespace

uint32_t BindListener(const std::string& own_name, Listener** created) {
  BoundSocket bound;
  if (const uint32_t result = BindSocket(own_name, &bound)) {
    return result;
  }
  try {
    auto listener = std::make_unique<Listener>();
    listener->own_name = own_name;
    listener->path = bound.path.file;
    listener->device = bound.device;
    listener->inode = bound.inode;
    listener->owner = getpid();
    listener->account = geteuid();
    listener->descriptor = std::move(bound.descriptor);
    *created = listener.release();
    return kErrorSuccess;
  } catch (...) {
    unlink(bound.path.file.c_str());
    return kErrorNotEnoughMemory;
  }
}

// Called with the registry lock held, at most once per check interval: makes sure clients can
// still reach `listener`. Someone may have removed its socket file or the whole directory (a
// tmp cleaner, a logout), or put something else there. The listener then binds the file
// again, recreating the directory if need be, and the new socket takes over the descriptor
// number of the old one, so that every instance waiting on the listener goes on with it
// without knowing. A live socket of another process, or a file that is not a socket, is never
// taken over; the listener stays unreachable until that is gone.
void KeepReachable(Listener& listener, Clock::time_point now) noexcept {
  if (!listener.descriptor || listener.withdrawn || now < listener.next_file_check) {
    return;
  }
  listener.next_file_check = now + kSocketFileCheckInterval;
  if (PathIsBoundTo(listener)) {
    return;
  }
  struct stat found;
  const bool something_there = lstat(listener.path.c_str(), &found) == 0;
  if (something_there && S_ISSOCK(found.st_mode)) {
    // Asked through sock_diag, which joins no queue: connecting to find out would hand a
    // live server of another process an empty client every check.
    ListenQueueObserver observer;
    const QueueState state = observer.Observe(found);
    if (state == QueueState::kRoom || state == QueueState::kFull) {
      return;
    }
    if (state == QueueState::kUnknown && found.st_dev == listener.lost_to_device &&
        found.st_ino == listener.lost_to_inode) {
      // Without sock_diag, a socket that was live at the last try is probed only once.
      return;
    }
  } else if (something_there) {
    // A file that is not a socket is never replaced; no need to look at it again.
    if (found.st_dev == listener.lost_to_device && found.st_ino == listener.lost_to_inode) {
      return;
    }
  }
  try {
    BoundSocket bound;
    if (BindSocket(listener.own_name, &bound) != kErrorSuccess) {
      if (something_there) {
        listener.lost_to_device = found.st_dev;
        listener.lost_to_inode = found.st_ino;
      }
      return;
    }
    if (dup3(bound.descriptor.get(), listener.descriptor.get(), O_CLOEXEC) < 0) {
      unlink(bound.path.file.c_str());
      return;
    }
    listener.path = bound.path.file;
    listener.device = bound.device;
    listener.inode = bound.inode;
    listener.bind_generation.fetch_add(1, std::memory_order_release);
  } catch (...) {
    // Out of memory for a path: the next check tries again.
  }
}

}  // namespace sealpipe::platform::linux_backend
