// The listeners of this process in the Linux backend: all instances of a name share one
// listening socket, which outlives its last instance by a short grace, is removed at exit by
// the process that bound it, is closed in a forked child, replaces only a socket file nobody
// listens on, and binds again when its file is lost.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/error.h"
#include "platform/linux/pipe_internal.h"

namespace sealpipe::platform::posix {
namespace {

// The instance maximum of the Win32 pipe. Linux queues backlog + 1 clients before a
// non-blocking connect fails with EAGAIN.
constexpr int kListenBacklog = 255;

// How long a listener whose last instance closed waits for the server's next instance.
constexpr std::chrono::milliseconds kUnusedListenerGrace{250};

}  // namespace

ListenerRegistry& Registry() noexcept {
  static ListenerRegistry* const registry = new ListenerRegistry;
  return *registry;
}

// Before any fork can catch the registry half built, and before its fork hooks can run.
void ListenersAtLoad() { Registry(); }

namespace {

bool PathIsBoundTo(const Listener& listener) noexcept {
  struct stat status;
  return lstat(listener.path.c_str(), &status) == 0 && status.st_ino == listener.inode &&
         status.st_dev == listener.device;
}

}  // namespace

// Called with the registry lock held, once no instance uses `listener` any more.
void DestroyListener(ListenerRegistry& registry, Listener* listener) noexcept {
  const auto entry = registry.by_name.find(listener->own_name);
  if (entry != registry.by_name.end() && entry->second == listener) {
    registry.by_name.erase(entry);
  }
  // Unlink while still listening: until the descriptor closes, any other server's probe of
  // this socket connects and so never replaces it, and the inode check keeps us from removing
  // a socket that replaced ours after ours was deleted.
  if (listener->owner == getpid() && PathIsBoundTo(*listener)) {
    unlink(listener->path.c_str());
  }
  // shutdown also wakes a thread still blocked on this listener, which could only be one that
  // closed its own instance while waiting on it. A forked child has no such thread, and a
  // shutdown there would end its parent's listener, which is the same socket.
  if (listener->descriptor && listener->owner == getpid()) {
    shutdown(listener->descriptor.get(), SHUT_RDWR);
  }
  listener->descriptor.reset();
  delete listener;
}

// No thread may hold the registry lock across a fork, or the child would find it locked for
// good.
void LockListenersBeforeFork() noexcept { Registry().lock.lock(); }

void UnlockListenersAfterFork() noexcept { Registry().lock.unlock(); }

// In a child that goes on without exec, the listening sockets it inherited would keep its
// parent's names alive after the parent stops: a restarted server would find them live and
// be refused, and clients would queue where nobody accepts. So the child closes them and
// forgets the parent's listeners; a server it starts binds its own. Listeners that inherited
// instances still point to stay allocated, without a descriptor; the child's only thread is
// this one, and the lock is the one prepare took.
void ForgetListenersInForkedChild() noexcept {
  ListenerRegistry& registry = Registry();
  for (Listener* listener : registry.unused) {
    listener->unused = false;
  }
  registry.unused.clear();
  for (auto& entry : registry.by_name) {
    Listener* listener = entry.second;
    listener->owner = 0;
    listener->descriptor.reset();
    if (listener->instances == 0) {
      delete listener;
    }
  }
  registry.by_name.clear();
  // The parent's reaper is not in the child, and the condition it waited on may record that
  // waiter; the child starts a reaper of its own, on a fresh condition, when it needs one.
  registry.reaper = nullptr;  // the parent's thread; not joinable here
  registry.reaper_running = false;
  new (&registry.unused_changed) std::condition_variable;
  registry.lock.unlock();
}

namespace {

// The body of the reaper thread: closes listeners that stayed unused past their grace.
void ReapUnusedListeners() noexcept {
  ListenerRegistry& registry = Registry();
  std::unique_lock<std::mutex> guard(registry.lock);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next_expiry = Clock::time_point::max();
    for (size_t index = 0; index < registry.unused.size();) {
      Listener* listener = registry.unused[index];
      if (listener->unused_until <= now) {
        registry.unused[index] = registry.unused.back();
        registry.unused.pop_back();
        DestroyListener(registry, listener);
      } else {
        next_expiry = std::min(next_expiry, listener->unused_until);
        ++index;
      }
    }
    if (next_expiry == Clock::time_point::max() || registry.reaper_stop) {
      // Nothing left to wait for: the thread ends, and the next grace starts another.
      registry.reaper_running = false;
      return;
    }
    registry.unused_changed.wait_until(guard, next_expiry);
  }
}

// Joins a reaper that has ended. Called with the registry lock held: an ended reaper no longer
// needs it.
void JoinEndedReaper(ListenerRegistry& registry) noexcept {
  if (registry.reaper == nullptr || registry.reaper_running) return;
  registry.reaper->join();
  delete registry.reaper;
  registry.reaper = nullptr;
}

// Called with the registry lock held when the last instance of a listener has closed.
//
// A server loop closes the instance it handed to a worker and creates the next one in another
// thread, so the count touches zero between two connections all the time. Closing the listener
// there would remove the name for a moment (clients then find no pipe) and reset every client
// queued on it, whose writes had already succeeded. So an unused listener waits for a new
// instance for a short grace, and only a server that has really stopped loses its name, that
// much later than on Win32.
void RetireUnusedListener(ListenerRegistry& registry, Listener* listener) noexcept {
  const auto entry = registry.by_name.find(listener->own_name);
  const bool current = entry != registry.by_name.end() && entry->second == listener;
  if (current) {
    try {
      if (!registry.reaper_running) {
        JoinEndedReaper(registry);
        registry.reaper = new std::thread(ReapUnusedListeners);
        registry.reaper_running = true;
      }
      registry.unused.push_back(listener);
      listener->unused = true;
      listener->unused_until = Clock::now() + kUnusedListenerGrace;
      // Every grace has the same length, so a newcomer never expires before the listeners
      // the reaper already waits for; it only needs waking when it waits for none.
      if (registry.unused.size() == 1) {
        registry.unused_changed.notify_one();
      }
      return;
    } catch (...) {
      // Without a reaper or room in its list, fall back to closing at once.
    }
  }
  DestroyListener(registry, listener);
}

}  // namespace

namespace {

void DropQueuedConnections(int listening) noexcept {
  for (;;) {
    const int queued = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (queued < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    close(queued);
  }
}

}  // namespace

void WithdrawListener(ListenerRegistry& registry, Listener* listener) noexcept {
  if (listener->withdrawn) {
    return;
  }
  listener->withdrawn = true;
  const auto entry = registry.by_name.find(listener->own_name);
  if (entry != registry.by_name.end() && entry->second == listener) {
    registry.by_name.erase(entry);
  }
  if (listener->owner != getpid() || !listener->descriptor) {
    // A forked child's copy is its parent's socket: the name and the queue are the parent's.
    return;
  }
  if (PathIsBoundTo(*listener)) {
    unlink(listener->path.c_str());
  }
  // The connections already queued are taken and closed here, unread, which resets them: their
  // senders learn at once that nobody will serve them. A client that connected just before the
  // unlink may still be on its way into the queue; the shut-down listener refuses any after it,
  // and a second pass takes the last ones.
  DropQueuedConnections(listener->descriptor.get());
  shutdown(listener->descriptor.get(), SHUT_RDWR);
  DropQueuedConnections(listener->descriptor.get());
}

// Called with the registry lock held by an instance that adopts an unused listener.
void ReuseListener(ListenerRegistry& registry, Listener* listener) noexcept {
  if (!listener->unused) {
    return;
  }
  listener->unused = false;
  registry.unused.erase(std::find(registry.unused.begin(), registry.unused.end(), listener));
}

void ReleaseListener(Listener* listener) noexcept {
  ListenerRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (--listener->instances == 0) {
    if (listener->remove_when_unused) {
      DestroyListener(registry, listener);
    } else {
      RetireUnusedListener(registry, listener);
    }
  }
}

// Runs at a normal exit, and when the library is unloaded.
//
// The sockets of a server that simply ends would otherwise stay behind as files for the next
// server to probe and replace; a crash still leaves them, which is why that probe exists. Only
// the process that bound a socket removes it: a forked child that exits must not take its
// parent's pipes away. Other threads still run during exit and hold the lock only briefly, but
// one of them might be stuck (in flock, say), so the wait for the lock is bounded.
//
// A reaper still waiting out a grace is then ended and joined, so that no thread runs the
// library's code once it is gone.
void ListenersAtExit() noexcept {
  constexpr int kLockAttempts = 100;
  ListenerRegistry& registry = Registry();
  std::unique_lock<std::mutex> guard(registry.lock, std::defer_lock);
  for (int attempt = 0; attempt < kLockAttempts && !guard.try_lock(); ++attempt) {
    SleepFor(std::chrono::milliseconds(1));
  }
  if (!guard.owns_lock()) {
    return;
  }
  const pid_t self = getpid();
  for (const auto& entry : registry.by_name) {
    const Listener& listener = *entry.second;
    if (listener.owner == self && PathIsBoundTo(listener)) {
      unlink(listener.path.c_str());
    }
  }
  registry.reaper_stop = true;
  registry.unused_changed.notify_all();
  std::thread* reaper = registry.reaper;
  registry.reaper = nullptr;
  guard.unlock();
  if (reaper != nullptr && reaper->joinable()) reaper->join();
  delete reaper;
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
  } catch (...) {
    // Out of memory for a path: the next check tries again.
  }
}

}  // namespace sealpipe::platform::posix
