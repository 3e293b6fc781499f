// The listeners of the Linux backend (listener_registry.cpp): all instances of a name in this
// process share one listening socket, registered by its own name. How a listener's socket file
// is bound, and bound again when lost, is socket_file.h's.
#ifndef SEALPIPE_PLATFORM_LINUX_LISTENER_H_
#define SEALPIPE_PLATFORM_LINUX_LISTENER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "platform/linux/wait_time.h"

namespace sealpipe::platform::linux_backend {

struct Listener {
  std::string own_name;
  std::string path;
  // The listening socket. Binding the name again puts the new socket at this same number, so
  // that instances waiting on it go on with the new one.
  UniqueFd descriptor;
  dev_t device = 0;
  ino_t inode = 0;
  // The process that bound the socket; a forked child inherits the listener but not the name.
  pid_t owner = 0;
  // The account it was bound as, the only one whose clients it takes.
  uid_t account = 0;
  // Counts the sockets put at `descriptor` by binding again, so that an instance whose epoll
  // set watched the old one knows to watch the new one (listener_wait.h). Written under the
  // registry lock, read without it.
  std::atomic<uint64_t> bind_generation{0};
  // The rest is guarded by the registry lock.
  // Instance handles (idle or connected) that use this listener.
  size_t instances = 0;
  // Set once no instance is left: the listener then waits for a new instance until this time.
  bool unused = false;
  Clock::time_point unused_until;
  // When an instance next makes sure the socket file is still ours (KeepReachable).
  Clock::time_point next_file_check;
  // What was found at `path` the last time binding it again failed (a file that is not a
  // socket, or a live socket when sock_diag cannot tell); while it stays, nobody probes it.
  dev_t lost_to_device = 0;
  ino_t lost_to_inode = 0;
  // Set by RemovePipeName while instances still use the listener: the last one to close then
  // takes the name with it, without a grace.
  bool remove_when_unused = false;
  // Set by WithdrawListener: the name is gone although instances still hold the listener.
  bool withdrawn = false;
};

// The listeners of this process by own name, and the unused ones waiting to be reaped. Leaked
// on purpose: detached instance threads may still close handles while the process exits, after
// static destructors have run.
struct ListenerRegistry {
  std::mutex lock;
  std::unordered_map<std::string, Listener*> by_name;
  std::vector<Listener*> unused;
  std::condition_variable unused_changed;
  // The reaper runs only while listeners wait out their grace, and is joined, never detached,
  // so that a library unloaded once its servers have stopped leaves no thread of its code.
  std::thread* reaper = nullptr;
  bool reaper_running = false;
  bool reaper_stop = false;
};

// The registry, made when the library is loaded; its fork and exit hooks are declared in
// backend_lifecycle.h.
ListenerRegistry& Registry() noexcept;
// With the registry lock held: destroys a listener no instance uses.
void DestroyListener(ListenerRegistry& registry, Listener* listener) noexcept;
// With the registry lock held: takes the name away from a listener that instances still use,
// for a server that stops. New clients find no pipe, clients queued on it are reset (they see a
// broken connection, never a silent loss), and no later instance or rebind revives it.
void WithdrawListener(ListenerRegistry& registry, Listener* listener) noexcept;
// With the registry lock held: takes an unused listener out of its grace.
void ReuseListener(ListenerRegistry& registry, Listener* listener) noexcept;
// Drops one instance's use of `listener`; the last one starts its grace (or ends it).
void ReleaseListener(Listener* listener) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_LISTENER_H_
