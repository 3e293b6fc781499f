// Named pipes of the Linux backend: AF_UNIX SOCK_SEQPACKET sockets in the user's private pipe
// directory. "\\.\pipe\NAME" is the socket PipeDirectory()/NAME.
//
// How the Win32 model maps onto sockets:
// - All instances of a name in this process share one listening socket; ConnectPipeInstance is
//   accept(). Win32 binds a client to one idle instance at open time; here the kernel queues
//   clients on the listener (up to the backlog) whether or not an instance is idle, and each
//   accept hands the next queued client to whichever instance asks first. So a client gets
//   ERROR_PIPE_BUSY only once that queue is full, not as soon as every instance is taken.
// - The name lasts while an instance exists, and a short grace after the last one closes.
// - A server instance reads in message mode: one socket record is one message, and the part of
//   a record that does not fit the caller's buffer is kept for the following reads. The client
//   end reads in byte mode, running records together as a Win32 byte-mode reader would. Either
//   end keeps at most 64 KiB beyond the caller's buffer, the largest record our writers send; a
//   foreign writer's larger record fails the read instead (see KeepTail).
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/error.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/user_directory.h"
#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

using posix::Win32ErrorFromErrno;
using Clock = std::chrono::steady_clock;

constexpr size_t kPipePrefixLength = sizeof(kPipePrefix) / sizeof(kPipePrefix[0]) - 1;

// The instance maximum of the Win32 pipe. Linux queues backlog + 1 clients before a
// non-blocking connect fails with EAGAIN.
constexpr int kListenBacklog = 255;

// A record has to fit the sender's socket buffer (212992 bytes by default, less when an
// administrator lowers wmem_default), so longer writes go out as several records.
constexpr size_t kLargestRecord = 64 * 1024;
constexpr size_t kSmallestRecord = 1024;

// WaitNamedPipeW's special time-outs: 0 asks for the pipe's default time-out, which is 50 ms for
// pipes created with a default time-out of 0, as ours are.
constexpr uint32_t kWaitForever = kWaitInfinite;
constexpr uint32_t kDefaultWaitMs = 50;

// How long a listener whose last instance closed waits for the server's next instance.
constexpr std::chrono::milliseconds kUnusedListenerGrace{250};

// How often instances check that the socket file still belongs to their listener: new ones
// when they are created, waiting ones between slices of their wait.
// Half a second, so that an idle server notices a lost socket file within a second.
constexpr std::chrono::milliseconds kSocketFileCheckInterval{500};

constexpr std::chrono::microseconds kFirstPollInterval{200};
constexpr std::chrono::microseconds kLongestPollInterval{5000};

// What ConnectionBudget sets aside: each connection of a server instance also keeps the
// instance's cancel event, and the process needs a few descriptors of its own (standard
// streams, listeners, the key file, a client of its own).
constexpr rlim_t kDescriptorsPerConnection = 2;
constexpr rlim_t kReservedDescriptors = 32;
// An unlimited or huge limit still only gives a count that fits the budget's type.
constexpr rlim_t kLargestDescriptorCount = 1u << 30;

// The kernel reports listening sockets in the TCP state numbering.
constexpr int kListenState = 10;

// ---------------------------------------------------------------------------------------------
// Small system helpers

void SleepFor(std::chrono::nanoseconds duration) noexcept {
  if (duration.count() <= 0) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::chrono::nanoseconds NextPollInterval(std::chrono::nanoseconds interval) noexcept {
  return std::min<std::chrono::nanoseconds>(interval * 2, kLongestPollInterval);
}

// Closes a connected socket even when a forked child still holds a copy of the descriptor: the
// peer must see the end of the connection now, not when that child exits.
void EndConnection(int descriptor) noexcept {
  shutdown(descriptor, SHUT_RDWR);
  close(descriptor);
}

// ---------------------------------------------------------------------------------------------
// Names

// The own name in UTF-8, the file name of the socket. An unpaired surrogate has no UTF-8 form;
// replacing it would give two different pipe names one socket, so such a name is refused.
bool OwnNameInUtf8(const std::u16string& name, std::string* own_name) {
  own_name->clear();
  own_name->reserve(name.size() - kPipePrefixLength);
  for (size_t index = kPipePrefixLength; index < name.size(); ++index) {
    uint32_t code_point = name[index];
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      const bool paired = code_point <= 0xDBFF && index + 1 < name.size() &&
                          name[index + 1] >= 0xDC00 && name[index + 1] <= 0xDFFF;
      if (!paired) {
        return false;
      }
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (name[index + 1] - 0xDC00u);
      ++index;
    }
    if (code_point < 0x80) {
      own_name->push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      own_name->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      own_name->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      own_name->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      own_name->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      own_name->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      own_name->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      own_name->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      own_name->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      own_name->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }
  return true;
}

uint32_t OwnNameOf(const std::u16string& name, std::string* own_name) {
  if (!IsValidPipePath(name) || !OwnNameInUtf8(name, own_name)) {
    return kErrorInvalidName;
  }
  return kErrorSuccess;
}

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

constexpr char kDescriptorPathPrefix[] = "/proc/self/fd/";
// The prefix, the longest descriptor number and the slash.
constexpr size_t kDescriptorPathOverhead = sizeof(kDescriptorPathPrefix) - 1 + 10 + 1;

// No private directory means no pipe can be trusted there, which the caller learns as access
// denied. A name that fits neither form is invalid, whatever the directory.
uint32_t SocketPathOf(const std::string& own_name, SocketPath* path) {
  path->directory = posix::PipeDirectory();
  if (path->directory.empty()) {
    return kErrorAccessDenied;
  }
  path->own_name = own_name;
  path->file = path->directory + "/" + own_name;
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
  path->through_directory = path->file.size() >= kRoom;
  if (path->through_directory && kDescriptorPathOverhead + own_name.size() >= kRoom) {
    return kErrorInvalidName;
  }
  return kErrorSuccess;
}

// The address of `path`; `directory` is a descriptor of path.directory, needed (and then
// kept open by the caller until bind or connect returns) only when path.through_directory.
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

// connect() to the socket of `path`, with a directory descriptor for as long as it needs one.
int ConnectToPath(int socket_descriptor, const SocketPath& path) noexcept {
  posix::UniqueFd directory;
  if (path.through_directory) {
    directory.reset(open(path.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
      return -1;
    }
  }
  const sockaddr_un address = AddressOf(path, directory.get());
  return connect(socket_descriptor, AsSocketAddress(address), sizeof(address));
}

// True when the peer of `connection` runs as our own account. The pipe directory already
// keeps other accounts out; this holds even where it does not (a root process, a directory
// opened up by hand, a socket passed on).
bool PeerIsOurAccount(int connection) noexcept {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof(peer) && peer.uid == geteuid();
}

// ---------------------------------------------------------------------------------------------
// Listeners

struct Listener {
  std::string own_name;
  std::string path;
  int descriptor = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // The process that bound the socket; a forked child inherits the listener but not the name.
  pid_t owner = 0;
  // The rest is guarded by the registry lock.
  // Instance handles (idle or connected) that use this listener.
  size_t instances = 0;
  // Set once no instance is left: the listener then waits for a new instance until this time.
  bool unused = false;
  Clock::time_point unused_until;
  // When CreatePipeInstance next makes sure the socket file is still ours.
  Clock::time_point next_file_check;
  // What was found at `path` the last time binding it again failed (a file that is not a
  // socket, or a live socket when sock_diag cannot tell); while it stays, nobody probes it.
  dev_t lost_to_device = 0;
  ino_t lost_to_inode = 0;
  // Set by RemovePipeName while instances still use the listener: the last one to close then
  // takes the name with it, without a grace.
  bool remove_when_unused = false;
};

// The listeners of this process by own name, and the unused ones waiting to be reaped. Leaked
// on purpose: detached instance threads may still close handles while the process exits, after
// static destructors have run.
struct ListenerRegistry {
  std::mutex lock;
  std::unordered_map<std::string, Listener*> by_name;
  std::vector<Listener*> unused;
  std::condition_variable unused_changed;
  bool reaper_running = false;
  bool exit_hook_registered = false;
};

void LockRegistryBeforeFork() noexcept;
void UnlockRegistryAfterFork() noexcept;
void ForgetListenersInForkedChild() noexcept;

ListenerRegistry& Registry() noexcept {
  static ListenerRegistry* const registry = [] {
    ListenerRegistry* created = new ListenerRegistry;
    RegisterForkHandlers(LockRegistryBeforeFork, UnlockRegistryAfterFork,
                         ForgetListenersInForkedChild);
    return created;
  }();
  return *registry;
}

bool PathIsBoundTo(const Listener& listener) noexcept {
  struct stat status;
  return lstat(listener.path.c_str(), &status) == 0 && status.st_ino == listener.inode &&
         status.st_dev == listener.device;
}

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
  if (listener->descriptor >= 0) {
    if (listener->owner == getpid()) {
      shutdown(listener->descriptor, SHUT_RDWR);
    }
    close(listener->descriptor);
  }
  delete listener;
}

// Fork handlers: no thread may hold the registry lock across a fork, or the child would find
// it locked for good.
void LockRegistryBeforeFork() noexcept { Registry().lock.lock(); }

void UnlockRegistryAfterFork() noexcept { Registry().lock.unlock(); }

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
    if (listener->descriptor >= 0) {
      close(listener->descriptor);
      listener->descriptor = -1;
    }
    if (listener->instances == 0) {
      delete listener;
    }
  }
  registry.by_name.clear();
  // The parent's reaper is not in the child, and the condition it waited on may record that
  // waiter; the child starts a reaper of its own, on a fresh condition, when it needs one.
  registry.reaper_running = false;
  new (&registry.unused_changed) std::condition_variable;
  registry.lock.unlock();
}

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
    if (next_expiry == Clock::time_point::max()) {
      registry.unused_changed.wait(guard);
    } else {
      registry.unused_changed.wait_until(guard, next_expiry);
    }
  }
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
        std::thread(ReapUnusedListeners).detach();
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

// Runs at a normal exit. The sockets of a server that simply ends would otherwise stay behind
// as files for the next server to probe and replace; a crash still leaves them, which is why
// that probe exists. Only the process that bound a socket removes it: a forked child that
// exits must not take its parent's pipes away. Other threads still run during exit and hold
// the lock only briefly, but one of them might be stuck (in flock, say), so the wait for the
// lock is bounded.
void RemoveOwnSocketFilesAtExit() noexcept {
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
}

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
  posix::UniqueFd descriptor_;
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
  const posix::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  posix::UniqueFd descriptor;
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
  posix::UniqueFd descriptor(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

  struct stat status;
  if (lstat(path.file.c_str(), &status) != 0 || listen(descriptor.get(), kListenBacklog) != 0) {
    const int error = errno;
    unlink(path.file.c_str());
    return Win32ErrorFromErrno(error);
  }
  bound->descriptor = std::move(descriptor);
  bound->device = status.st_dev;
  bound->inode = status.st_ino;
  return kErrorSuccess;
}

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
    listener->descriptor = bound.descriptor.release();
    *created = listener.release();
    return kErrorSuccess;
  } catch (...) {
    unlink(bound.path.file.c_str());
    return kErrorNotEnoughMemory;
  }
}

// ---------------------------------------------------------------------------------------------
// Pipe ends

enum class EndKind { kServerInstance, kClient };

struct PipeEnd {
  EndKind kind = EndKind::kClient;
  Listener* listener = nullptr;
  // Set by CancelPipeIo, from any thread, and never cleared: every later wait fails too.
  std::atomic<bool> cancelled{false};
  // Server instances only: an eventfd polled beside the listener or the connection, which
  // CancelPipeIo makes readable for good. An instance lives as long as a server thread and
  // waits for many clients, so it is made once. A client end lives for one exchange and needs
  // no second descriptor: CancelPipeIo shuts its connection down, which wakes its waits.
  posix::UniqueFd cancel_event;
  // The connected socket: the accepted client on a server instance, -1 while idle.
  int connection = -1;
  // Win32 tells an instance that never had a client (listening) from one whose client was
  // disconnected; the two fail I/O with different errors.
  bool disconnected = false;
  // Whether this connection has been written to. Until it has, a flush has nothing to wait for
  // and need not ask the kernel; the server's instances never write at all.
  bool written = false;
  // Where a read puts the part of a record that does not fit the reader's buffer, so that one
  // recvmsg takes a record whole: a SOCK_SEQPACKET read drops whatever part of a record it has
  // no room for, and finding out a record's size first would cost a second call. Allocated by
  // the first read of a connection and never zeroed: only the pages a record reaches become
  // resident, so the idle connections a server holds cost next to no memory for it.
  std::unique_ptr<uint8_t[]> overflow;
  // The bytes of `overflow` the next reads hand out.
  size_t pending_begin = 0;
  size_t pending_end = 0;
};

PipeEnd* EndOf(const PipeHandle& handle) noexcept { return static_cast<PipeEnd*>(handle.native()); }

// What I/O on an instance without a client reports.
uint32_t NotConnectedError(const PipeEnd& end) noexcept {
  return end.disconnected ? kErrorPipeNotConnected : kErrorPipeListening;
}

size_t PendingBytes(const PipeEnd& end) noexcept { return end.pending_end - end.pending_begin; }

size_t TakePending(PipeEnd& end, uint8_t* buffer, size_t size) noexcept {
  const size_t taken = std::min(size, PendingBytes(end));
  if (taken > 0) {
    std::memcpy(buffer, end.overflow.get() + end.pending_begin, taken);
    end.pending_begin += taken;
  }
  return taken;
}

void DropPending(PipeEnd& end) noexcept {
  end.overflow.reset();
  end.pending_begin = 0;
  end.pending_end = 0;
}

// Throws std::bad_alloc.
uint8_t* Overflow(PipeEnd& end) {
  if (!end.overflow) {
    end.overflow.reset(new uint8_t[kLargestRecord]);
  }
  return end.overflow.get();
}

// ---------------------------------------------------------------------------------------------
// Waiting

using Nanoseconds = std::chrono::nanoseconds;
constexpr Nanoseconds kNoEnd = Nanoseconds::max();

// A caller's time-out. The clock is read only once a call has to wait, so that a transfer the
// kernel completes at once costs no more than the system call itself.
class Deadline {
 public:
  explicit Deadline(uint32_t timeout_ms) noexcept : timeout_ms_(timeout_ms) {}

  // What is left: kNoEnd for kWaitInfinite, zero once the time is over.
  Nanoseconds Remaining() noexcept {
    if (timeout_ms_ == kWaitInfinite) {
      return kNoEnd;
    }
    const Clock::time_point now = Clock::now();
    if (!started_) {
      end_ = now + std::chrono::milliseconds(timeout_ms_);
      started_ = true;
    }
    return now >= end_ ? Nanoseconds::zero() : Nanoseconds(end_ - now);
  }

 private:
  uint32_t timeout_ms_;
  bool started_ = false;
  Clock::time_point end_;
};

// One wait of at most `wait` (kNoEnd: no limit) for `events` on `descriptor`, beside the end's
// cancel event. Returns 0 with `*revents` set (0 when the time passed or a signal came), or
// kErrorOperationAborted once the end is cancelled. The flag is read after the wait as well:
// a cancelled client end wakes through its shut-down connection, which looks like a hang-up.
uint32_t PollEnd(PipeEnd& end, int descriptor, short events, Nanoseconds wait,
                 short* revents) noexcept {
  *revents = 0;
  if (end.cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  pollfd watched[2] = {{descriptor, events, 0}, {end.cancel_event.get(), POLLIN, 0}};
  const nfds_t count = end.cancel_event ? 2 : 1;
  timespec limit{};
  if (wait != kNoEnd) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_nsec = static_cast<long>((wait - seconds).count());
  }
  const int ready = ppoll(watched, count, wait == kNoEnd ? nullptr : &limit, nullptr);
  if (end.cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  if (ready < 0) {
    return errno == EINTR ? kErrorSuccess : Win32ErrorFromErrno(errno);
  }
  *revents = watched[0].revents;
  return kErrorSuccess;
}

// Waits until `events` (or a hang-up or error) is reported on `descriptor`: 0, kErrorTimeout,
// or kErrorOperationAborted. The caller then repeats the call that would have blocked.
uint32_t WaitFor(PipeEnd& end, int descriptor, short events, Deadline& deadline) noexcept {
  for (;;) {
    const Nanoseconds left = deadline.Remaining();
    if (left == Nanoseconds::zero()) {
      return kErrorTimeout;
    }
    short revents = 0;
    if (const uint32_t result = PollEnd(end, descriptor, events, left, &revents)) {
      return result;
    }
    if (revents != 0) {
      return kErrorSuccess;
    }
  }
}

// Accounts for a record of `length` bytes just received into the caller's `room` bytes and the
// overflow behind them. Our writers never send a record above kLargestRecord, so every record
// of theirs fits. A foreign writer may send records as large as its socket buffer; of one
// that fits neither, the kernel has dropped the end. Its first `room` bytes are in the caller's
// buffer; the overflow's part is thrown away rather than handed out as if the rest of the
// message followed it, and the read fails with ERROR_INVALID_DATA.
uint32_t KeepTail(PipeEnd& end, size_t room, size_t length) noexcept {
  end.pending_begin = 0;
  end.pending_end = 0;
  const size_t tail = length - room;
  if (tail > kLargestRecord) {
    return kErrorInvalidData;
  }
  end.pending_end = tail;
  return kErrorSuccess;
}

// Message mode (server instances): one record per read, 234 while a record has more to give.
uint32_t ReadMessage(PipeEnd& end, uint8_t* buffer, uint32_t size, uint32_t* bytes_read,
                     Deadline& deadline) {
  if (PendingBytes(end) > 0) {
    *bytes_read = static_cast<uint32_t>(TakePending(end, buffer, size));
    return PendingBytes(end) > 0 ? kErrorMoreData : kErrorSuccess;
  }
  uint8_t* const overflow = Overflow(end);
  bool reset_seen = false;
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec parts[2] = {{buffer, size}, {overflow, kLargestRecord}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t length = recvmsg(end.connection, &message, MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        // Nothing queued yet; a time-out leaves the stream as it was.
        if (const uint32_t result = WaitFor(end, end.connection, POLLIN, deadline)) {
          return result;
        }
        continue;
      }
      // A peer that closed with unread data of ours in its queue makes the next receive fail
      // once with ECONNRESET, even though records it sent before closing are still queued
      // here. Win32 delivers those first and reports the broken pipe after them.
      if (errno == ECONNRESET && !reset_seen) {
        reset_seen = true;
        continue;
      }
      return Win32ErrorFromErrno(errno);
    }
    if (length == 0 && message.msg_controllen == 0) {
      return kErrorBrokenPipe;
    }
    const size_t record_size = static_cast<size_t>(length);
    if (record_size <= size) {
      *bytes_read = static_cast<uint32_t>(record_size);
      return kErrorSuccess;
    }
    *bytes_read = size;
    if (const uint32_t result = KeepTail(end, size, record_size)) {
      return result;
    }
    return kErrorMoreData;
  }
}

// Byte mode (client ends): fills as much of the buffer as the queued records allow, blocking
// only while nothing at all has arrived.
uint32_t ReadBytes(PipeEnd& end, uint8_t* buffer, uint32_t size, uint32_t* bytes_read,
                   Deadline& deadline) {
  size_t filled = TakePending(end, buffer, size);
  uint8_t* const overflow = filled < size ? Overflow(end) : nullptr;
  bool reset_seen = false;
  while (filled < size) {
    // Every record of a server end carries the listener's address as its sender, and the end
    // of the connection carries none: that is what tells a zero-length record from EOF here.
    sockaddr_un sender;
    const size_t room = size - filled;
    iovec parts[2] = {{buffer + filled, room}, {overflow, kLargestRecord}};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t length = recvmsg(end.connection, &message, MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error == EAGAIN && filled == 0) {
        if (const uint32_t result = WaitFor(end, end.connection, POLLIN, deadline)) {
          return result;
        }
        continue;
      }
      if (error == ECONNRESET && !reset_seen) {
        reset_seen = true;
        continue;
      }
      if (filled > 0) {
        // Nothing more right now, or a failure that the next read reports.
        break;
      }
      return Win32ErrorFromErrno(error);
    }
    if (length == 0 && message.msg_namelen == 0) {
      if (filled > 0) {
        break;
      }
      return kErrorBrokenPipe;
    }
    const size_t record_size = static_cast<size_t>(length);
    if (record_size <= room) {
      filled += record_size;
      continue;
    }
    filled = size;
    if (const uint32_t result = KeepTail(end, room, record_size)) {
      *bytes_read = static_cast<uint32_t>(filled);
      return result;
    }
  }
  *bytes_read = static_cast<uint32_t>(filled);
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------
// Watching a listener's queue without joining it

enum class QueueState { kRoom, kFull, kNoListener, kUnknown };

// Reads the accept queue of the listening socket bound to the file `status` describes, through
// the sock_diag netlink interface: a connection attempt would itself take a place in the queue
// and, once accepted, reach the server as a client that says nothing.
class ListenQueueObserver {
 public:
  ListenQueueObserver() noexcept
      : descriptor_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (descriptor_ >= 0) {
      // A dump is answered at once; the limit only keeps a misbehaving kernel module from
      // hanging the caller.
      timeval limit{1, 0};
      setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
  }
  ~ListenQueueObserver() {
    if (descriptor_ >= 0) {
      close(descriptor_);
    }
  }
  ListenQueueObserver(const ListenQueueObserver&) = delete;
  ListenQueueObserver& operator=(const ListenQueueObserver&) = delete;

  QueueState Observe(const struct stat& status) {
    if (descriptor_ < 0 || !SendDumpRequest()) {
      return QueueState::kUnknown;
    }
    if (reply_.empty()) {
      // netlink never sends more than 32 KiB in one datagram to a reader offering that much.
      reply_.resize(32 * 1024);
    }
    QueueState state = QueueState::kNoListener;
    for (;;) {
      const ssize_t received = recv(descriptor_, reply_.data(), reply_.size(), 0);
      if (received < 0) {
        if (errno == EINTR) {
          continue;
        }
        return QueueState::kUnknown;
      }
      const size_t size = static_cast<size_t>(received);
      // Walked by offset with copies rather than with NLMSG_OK/RTA_OK, whose signed lengths
      // do not compile warning-free as C++, and whose casts assume an aligned buffer.
      for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
        nlmsghdr header;
        std::memcpy(&header, reply_.data() + offset, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
          break;
        }
        if (header.nlmsg_seq == sequence_) {
          if (header.nlmsg_type == NLMSG_DONE) {
            return state;
          }
          if (header.nlmsg_type == NLMSG_ERROR) {
            // Typically the unix_diag module is missing.
            return QueueState::kUnknown;
          }
          if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && state == QueueState::kNoListener) {
            state = StateOf(reply_.data() + offset + NLMSG_HDRLEN,
                            header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN),
                            status);
          }
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
      }
    }
  }

 private:
  bool SendDumpRequest() noexcept {
    struct {
      nlmsghdr header;
      unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = 1u << kListenState;
    message.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(descriptor_, &message, sizeof(message), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof(message));
  }

  // kRoom or kFull for the listening socket bound to `status`, kNoListener for any other;
  // `payload` is one SOCK_DIAG_BY_FAMILY answer without its netlink header.
  static QueueState StateOf(const unsigned char* payload, size_t size,
                            const struct stat& status) noexcept {
    const size_t attributes_offset = NLMSG_ALIGN(sizeof(unix_diag_msg));
    if (size < attributes_offset) {
      return QueueState::kNoListener;
    }
    unix_diag_msg socket_info;
    std::memcpy(&socket_info, payload, sizeof(socket_info));
    if (socket_info.udiag_type != SOCK_SEQPACKET) {
      return QueueState::kNoListener;
    }
    bool bound_to_file = false;
    bool have_queue = false;
    unix_diag_rqlen queue{};
    for (size_t offset = attributes_offset; offset + sizeof(rtattr) <= size;) {
      rtattr attribute;
      std::memcpy(&attribute, payload + offset, sizeof(attribute));
      if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset) {
        break;
      }
      const unsigned char* data = payload + offset + RTA_LENGTH(0);
      const size_t data_size = attribute.rta_len - RTA_LENGTH(0);
      if (attribute.rta_type == UNIX_DIAG_VFS && data_size >= sizeof(unix_diag_vfs)) {
        unix_diag_vfs file;
        std::memcpy(&file, data, sizeof(file));
        // The kernel reports its internal device number (major << 20 | minor), not the
        // encoding stat() gives user space.
        bound_to_file = file.udiag_vfs_ino == status.st_ino &&
                        (file.udiag_vfs_dev >> 20) == major(status.st_dev) &&
                        (file.udiag_vfs_dev & 0xFFFFF) == minor(status.st_dev);
      } else if (attribute.rta_type == UNIX_DIAG_RQLEN && data_size >= sizeof(unix_diag_rqlen)) {
        std::memcpy(&queue, data, sizeof(queue));
        have_queue = true;
      }
      offset += RTA_ALIGN(attribute.rta_len);
    }
    if (!bound_to_file) {
      return QueueState::kNoListener;
    }
    if (!have_queue) {
      return QueueState::kRoom;
    }
    // For a listener the kernel reports the pending connections and the backlog; connect()
    // fails only once more than the backlog are pending.
    return queue.udiag_rqueue <= queue.udiag_wqueue ? QueueState::kRoom : QueueState::kFull;
  }

  int descriptor_;
  uint32_t sequence_ = 0;
  std::vector<unsigned char> reply_;
};

// Called with the registry lock held, at most once per check interval: makes sure clients can
// still reach `listener`. Someone may have removed its socket file or the whole directory (a
// tmp cleaner, a logout), or put something else there. The listener then binds the file
// again, recreating the directory if need be, and the new socket takes over the descriptor
// number of the old one, so that every instance waiting on the listener goes on with it
// without knowing. A live socket of another process, or a file that is not a socket, is never
// taken over; the listener stays unreachable until that is gone.
void KeepReachable(Listener& listener, Clock::time_point now) noexcept {
  if (listener.descriptor < 0 || now < listener.next_file_check) {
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
    if (dup3(bound.descriptor.get(), listener.descriptor, O_CLOEXEC) < 0) {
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

// ---------------------------------------------------------------------------------------------
// Sending

uint32_t SendRecords(PipeEnd& end, const uint8_t* data, uint32_t size, uint32_t* bytes_written,
                     Deadline& deadline) {
  size_t record_limit = kLargestRecord;
  size_t sent = 0;
  do {
    const size_t record = std::min<size_t>(size - sent, record_limit);
    const ssize_t result = send(end.connection, data + sent, record, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error == EAGAIN) {
        // The peer's queue is full: wait for room, and on a time-out report what went out.
        if (const uint32_t waited = WaitFor(end, end.connection, POLLOUT, deadline)) {
          *bytes_written = static_cast<uint32_t>(sent);
          return waited;
        }
        continue;
      }
      if (error == EMSGSIZE && record_limit > kSmallestRecord) {
        // The socket buffer is smaller than usual; smaller records still get through.
        record_limit /= 2;
        continue;
      }
      if (sent > 0) {
        // Report what did go out; the caller's next write meets the error again.
        break;
      }
      *bytes_written = 0;
      return Win32ErrorFromErrno(error);
    }
    sent += static_cast<size_t>(result);
  } while (sent < size);
  *bytes_written = static_cast<uint32_t>(sent);
  return kErrorSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The contract

void PipeHandle::Close() noexcept {
  PipeEnd* end = static_cast<PipeEnd*>(native_);
  if (end == nullptr) {
    return;
  }
  native_ = nullptr;
  if (end->kind == EndKind::kServerInstance) {
    if (end->connection >= 0) {
      EndConnection(end->connection);
    }
    ReleaseListener(end->listener);
  } else if (end->connection >= 0) {
    close(end->connection);
  }
  delete end;
}

uint32_t CreatePipeInstance(const std::u16string& name, PipeHandle* instance,
                            bool first_instance) noexcept {
  if (instance == nullptr) {
    return kErrorInvalidParameter;
  }
  try {
    std::string own_name;
    if (const uint32_t result = OwnNameOf(name, &own_name)) {
      return result;
    }
    auto end = std::make_unique<PipeEnd>();
    end->kind = EndKind::kServerInstance;
    end->cancel_event.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!end->cancel_event) {
      return Win32ErrorFromErrno(errno);
    }

    ListenerRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto entry = registry.by_name.find(own_name);
    Listener* listener = entry != registry.by_name.end() ? entry->second : nullptr;
    const Clock::time_point now = Clock::now();
    if (listener != nullptr) {
      KeepReachable(*listener, now);
    }
    // An unused listener in its grace has no instance left, so it does not count as one: a
    // server that restarts at once takes it over, with the clients queued on it.
    if (first_instance && listener != nullptr && listener->instances > 0) {
      return kErrorAccessDenied;
    }
    if (listener == nullptr) {
      if (const uint32_t result = BindListener(own_name, &listener)) {
        return result;
      }
      if (!registry.exit_hook_registered) {
        registry.exit_hook_registered = std::atexit(RemoveOwnSocketFilesAtExit) == 0;
      }
      try {
        registry.by_name[own_name] = listener;
      } catch (...) {
        DestroyListener(registry, listener);
        throw;
      }
    }
    if (now >= listener->next_file_check) {
      listener->next_file_check = now + kSocketFileCheckInterval;
    }
    ReuseListener(registry, listener);
    listener->remove_when_unused = false;
    ++listener->instances;
    end->listener = listener;
    *instance = PipeHandle(end.release());
    return kErrorSuccess;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t ConnectPipeInstance(PipeHandle& instance, uint32_t timeout_ms) noexcept {
  PipeEnd* end = EndOf(instance);
  if (end == nullptr) {
    return kErrorInvalidHandle;
  }
  if (end->kind != EndKind::kServerInstance) {
    return kErrorInvalidParameter;
  }
  if (end->cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  if (end->connection >= 0) {
    return kErrorPipeConnected;
  }
  // Several instances may wait here on the same listener at once; each accept hands one queued
  // client to one of them. A client that connected, wrote and closed before this call is still
  // accepted normally, with its bytes readable: Win32 would say ERROR_NO_DATA, both count as
  // a connection to a caller that reads. The listener does not block, so a busy server takes a
  // queued client with one system call and polls only when the queue is empty.
  Deadline deadline(timeout_ms);
  const int listening = end->listener->descriptor;
  for (;;) {
    const int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) {
      if (!PeerIsOurAccount(connection)) {
        // Another account's client: refused, and the wait goes on.
        EndConnection(connection);
        continue;
      }
      end->connection = connection;
      end->disconnected = false;
      end->written = false;
      return kErrorSuccess;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) {
      continue;
    }
    if (error != EAGAIN) {
      // EMFILE and ENFILE come before the kernel takes the client off the queue, so it is
      // still there for the next call.
      return Win32ErrorFromErrno(error);
    }
    const Nanoseconds left = deadline.Remaining();
    if (left == Nanoseconds::zero()) {
      return kErrorTimeout;
    }
    short revents = 0;
    const Nanoseconds slice = std::min<Nanoseconds>(left, kSocketFileCheckInterval);
    if (const uint32_t result = PollEnd(*end, listening, POLLIN, slice, &revents)) {
      return result;
    }
    if (revents == 0) {
      // A quiet listener may be one nobody can reach any more.
      ListenerRegistry& registry = Registry();
      std::lock_guard<std::mutex> guard(registry.lock);
      KeepReachable(*end->listener, Clock::now());
      continue;
    }
    if ((revents & POLLNVAL) != 0) {
      return kErrorInvalidHandle;
    }
    if ((revents & POLLIN) == 0 && (revents & (POLLHUP | POLLERR)) != 0) {
      // The listener was shut down under an instance that still waits on it: no client can
      // come any more, and polling again would only spin.
      return kErrorBrokenPipe;
    }
  }
}

uint32_t FlushPipe(PipeHandle& pipe, uint32_t timeout_ms) noexcept {
  PipeEnd* end = EndOf(pipe);
  if (end == nullptr) {
    return kErrorInvalidHandle;
  }
  if (end->cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  if (end->connection < 0 || !end->written) {
    // Nothing was written that anyone could still read.
    return kErrorSuccess;
  }
  // SIOCOUTQ counts the memory of records we sent that the peer has not yet received. A peer
  // that closes frees its queue, so the count also drops to zero when the peer goes away. No
  // event reports that the peer has read, so the count is polled, with growing intervals.
  Deadline deadline(timeout_ms);
  Nanoseconds interval = kFirstPollInterval;
  for (;;) {
    int queued = 0;
    if (ioctl(end->connection, SIOCOUTQ, &queued) != 0) {
      return Win32ErrorFromErrno(errno);
    }
    if (queued <= 0) {
      return kErrorSuccess;
    }
    const Nanoseconds left = deadline.Remaining();
    if (left == Nanoseconds::zero()) {
      return kErrorTimeout;
    }
    // Asking for no event reports only a hang-up or an error: the peer has gone.
    short revents = 0;
    if (const uint32_t result =
            PollEnd(*end, end->connection, 0, std::min(interval, left), &revents)) {
      return result;
    }
    if ((revents & (POLLHUP | POLLERR)) != 0) {
      return kErrorSuccess;
    }
    interval = NextPollInterval(interval);
  }
}

uint32_t DisconnectPipeInstance(PipeHandle& instance) noexcept {
  PipeEnd* end = EndOf(instance);
  if (end == nullptr) {
    return kErrorInvalidHandle;
  }
  if (end->kind != EndKind::kServerInstance) {
    return kErrorInvalidParameter;
  }
  if (end->connection < 0) {
    return NotConnectedError(*end);
  }
  EndConnection(end->connection);
  end->connection = -1;
  end->disconnected = true;
  end->written = false;
  DropPending(*end);
  return kErrorSuccess;
}

uint32_t OpenPipe(const std::u16string& name, PipeHandle* client) noexcept {
  if (client == nullptr) {
    return kErrorInvalidParameter;
  }
  try {
    std::string own_name;
    if (const uint32_t result = OwnNameOf(name, &own_name)) {
      return result;
    }
    SocketPath path;
    if (const uint32_t result = SocketPathOf(own_name, &path)) {
      return result;
    }
    auto end = std::make_unique<PipeEnd>();
    end->kind = EndKind::kClient;
    // Non-blocking: a full queue then fails the connect with EAGAIN (the pipe is busy) instead
    // of waiting, and reads and writes poll only when the kernel cannot finish them at once,
    // which is what gives them their time-outs.
    posix::UniqueFd connection(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection) {
      return Win32ErrorFromErrno(errno);
    }
    if (ConnectToPath(connection.get(), path) != 0) {
      // ECONNREFUSED (a socket file whose server died) and ENOENT both read as no pipe; EAGAIN
      // as a busy one.
      return Win32ErrorFromErrno(errno);
    }
    if (!PeerIsOurAccount(connection.get())) {
      return kErrorAccessDenied;
    }
    end->connection = connection.release();
    *client = PipeHandle(end.release());
    return kErrorSuccess;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t WaitForPipe(const std::u16string& name, uint32_t timeout_ms) noexcept {
  try {
    std::string own_name;
    if (const uint32_t result = OwnNameOf(name, &own_name)) {
      return result;
    }
    SocketPath path;
    if (const uint32_t result = SocketPathOf(own_name, &path)) {
      return result;
    }
    if (timeout_ms == 0) {
      timeout_ms = kDefaultWaitMs;
    }
    const bool forever = timeout_ms == kWaitForever;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

    ListenQueueObserver observer;
    std::chrono::nanoseconds interval = kFirstPollInterval;
    for (;;) {
      struct stat status;
      if (stat(path.file.c_str(), &status) != 0) {
        return errno == ENOENT ? kErrorFileNotFound : Win32ErrorFromErrno(errno);
      }
      if (!S_ISSOCK(status.st_mode)) {
        return kErrorFileNotFound;
      }
      switch (observer.Observe(status)) {
        case QueueState::kRoom:
          return kErrorSuccess;
        case QueueState::kNoListener:
          return kErrorFileNotFound;
        case QueueState::kUnknown:
          // Without sock_diag the queue cannot be seen without joining it. Report the pipe as
          // openable once its socket exists, after one poll interval so that a caller retrying
          // a busy open does not spin; the open itself then says whether it was.
          SleepFor(forever ? interval
                           : std::min<Clock::duration>(interval, deadline - Clock::now()));
          return kErrorSuccess;
        case QueueState::kFull:
          break;
      }
      const Clock::time_point now = Clock::now();
      if (!forever && now >= deadline) {
        return kErrorSemTimeout;
      }
      SleepFor(forever ? interval : std::min<Clock::duration>(interval, deadline - now));
      interval = NextPollInterval(interval);
    }
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

namespace {

// The checks every read and write makes before touching the connection: a count to report
// into (zeroed here), a real end, a buffer for a non-empty transfer, and a connected peer.
uint32_t ConnectedEndFor(PipeHandle& pipe, const void* buffer, uint32_t size, uint32_t* count,
                         PipeEnd** end) noexcept {
  if (count == nullptr) {
    return kErrorInvalidParameter;
  }
  *count = 0;
  *end = EndOf(pipe);
  if (*end == nullptr) {
    return kErrorInvalidHandle;
  }
  if (buffer == nullptr && size > 0) {
    return kErrorInvalidParameter;
  }
  if ((*end)->cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  if ((*end)->connection < 0) {
    return NotConnectedError(**end);
  }
  return kErrorSuccess;
}

// A transfer that a cancel interrupted may have failed in its own way first (the shut-down
// connection of a client end reads as its end); the caller learns of the cancel either way.
uint32_t CancelledOr(const PipeEnd& end, uint32_t result) noexcept {
  if (result != kErrorSuccess && end.cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  return result;
}

// The descriptors open now, so that a budget leaves room for what the host already holds.
rlim_t OpenDescriptorCount() noexcept {
  DIR* descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr) {
    return 0;
  }
  rlim_t count = 0;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(descriptors);
  // The directory's own descriptor is not the caller's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

uint32_t ReadPipe(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                  uint32_t timeout_ms) noexcept {
  PipeEnd* end = nullptr;
  const uint32_t error = ConnectedEndFor(pipe, buffer, size, bytes_read, &end);
  if (error != kErrorSuccess) {
    return error;
  }
  try {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    Deadline deadline(timeout_ms);
    const uint32_t result = end->kind == EndKind::kServerInstance
                                ? ReadMessage(*end, bytes, size, bytes_read, deadline)
                                : ReadBytes(*end, bytes, size, bytes_read, deadline);
    return CancelledOr(*end, result);
  } catch (...) {
    // Only the overflow buffer allocates; without it no record can be read whole.
    return kErrorNotEnoughMemory;
  }
}

uint32_t WritePipe(PipeHandle& pipe, const void* data, uint32_t size, uint32_t* bytes_written,
                   uint32_t timeout_ms) noexcept {
  PipeEnd* end = nullptr;
  const uint32_t error = ConnectedEndFor(pipe, data, size, bytes_written, &end);
  if (error != kErrorSuccess) {
    return error;
  }
  end->written = true;
  Deadline deadline(timeout_ms);
  return CancelledOr(
      *end, SendRecords(*end, static_cast<const uint8_t*>(data), size, bytes_written, deadline));
}

// An eventfd for an instance, because the listener it waits on is shared and cannot be shut
// down for one instance; a shut-down connection for a client end, which has nothing else to
// wait on. The flag goes first, so that whoever wakes finds it set.
void CancelPipeIo(PipeHandle& pipe) noexcept {
  PipeEnd* end = EndOf(pipe);
  if (end == nullptr) {
    return;
  }
  end->cancelled.store(true, std::memory_order_release);
  if (end->cancel_event) {
    const uint64_t one = 1;
    while (write(end->cancel_event.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  } else if (end->connection >= 0) {
    shutdown(end->connection, SHUT_RDWR);
  }
}

void RemovePipeName(const std::u16string& name) noexcept {
  try {
    std::string own_name;
    if (OwnNameOf(name, &own_name) != kErrorSuccess) {
      return;
    }
    ListenerRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto entry = registry.by_name.find(own_name);
    if (entry == registry.by_name.end()) {
      return;
    }
    Listener* listener = entry->second;
    if (listener->unused) {
      ReuseListener(registry, listener);
      DestroyListener(registry, listener);
    } else {
      listener->remove_when_unused = true;
    }
  } catch (...) {
    // Only the UTF-8 form of the name allocates; the grace then ends the name a little later.
  }
}

uint32_t ConnectionBudget() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  const rlim_t usable = std::min<rlim_t>(limit.rlim_cur, kLargestDescriptorCount);
  const rlim_t taken = OpenDescriptorCount() + kReservedDescriptors;
  if (usable <= taken) {
    return 0;
  }
  return static_cast<uint32_t>((usable - taken) / kDescriptorsPerConnection);
}

}  // namespace sealpipe::platform
