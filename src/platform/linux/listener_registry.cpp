// The listeners of this process in the Linux backend: all instances of a name share one
// listening socket, which outlives its last instance by a short grace, is removed at exit by
// the process that bound it, and is closed in a forked child. Its socket file's life (lock,
// probe, bind, bind again) is socket_file.cpp's.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/listener.h"
#include "platform/linux/socket_file.h"
#include "platform/linux/wait_time.h"

namespace sealpipe::platform::linux_backend {
namespace {

// How long a listener whose last instance closed waits for the server's next instance.
constexpr std::chrono::milliseconds kUnusedListenerGrace{250};

}  // namespace

ListenerRegistry& Registry() noexcept {
  static ListenerRegistry* const registry = new ListenerRegistry;
  return *registry;
}

// Before any fork can catch the registry half built, and before its fork hooks can run.
void ListenersAtLoad() { Registry(); }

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

}  // namespace sealpipe::platform::linux_backend
