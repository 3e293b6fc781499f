// The epoll set of a Linux server instance: the listener as an exclusive entry while the
// instance waits for a client, and an always-readable event once it is cancelled.
//
// What the kernel does that this relies on: a client wakes, of the sets that hold the listener
// exclusively, only the first one in which a thread sits in epoll_wait; a set that nobody waits
// in, or that is only polled, lets the wake-up pass on to the next. A busy instance's set may
// still collect the listener as ready, and its next epoll_wait then looks at the listener again
// before it reports it, so a client taken meanwhile costs it nothing. An exclusive entry cannot
// be modified, only deleted and added again. A set outlives our descriptor of it while a forked
// child holds a copy, and with it the set's place among the listener's waiters: an instance
// that may have been forked deletes the listener from its set before closing it.
#include "platform/linux/listener_wait.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/error.h"
#include "platform/linux/listener.h"

namespace sealpipe::platform::linux_backend {
namespace {

constexpr uint32_t kListenerEntry = 1;
constexpr uint32_t kCancelEntry = 2;

// An eventfd whose count is never read, so that it stays readable: the one event every cancel
// adds to a set. Made with the first instance of the process and never closed, since a thread
// may cancel an instance while the process exits.
std::atomic<int> always_readable{-1};

int AlwaysReadable() noexcept {
  int descriptor = always_readable.load(std::memory_order_acquire);
  if (descriptor >= 0) {
    return descriptor;
  }
  const int made = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) {
    return -1;
  }
  if (always_readable.compare_exchange_strong(descriptor, made, std::memory_order_acq_rel)) {
    return made;
  }
  close(made);
  return descriptor;
}

bool AddListener(int wait_set, int listening) noexcept {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u32 = kListenerEntry;
  return epoll_ctl(wait_set, EPOLL_CTL_ADD, listening, &event) == 0 || errno == EEXIST;
}

bool AddCancel(int wait_set) noexcept {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = kCancelEntry;
  return epoll_ctl(wait_set, EPOLL_CTL_ADD, always_readable.load(std::memory_order_acquire),
                   &event) == 0 ||
         errno == EEXIST;
}

// A listener bound again has a new socket at the same descriptor number. The replaced one left
// the set with its last descriptor, unless a forked child still holds it: then the set would go
// on reporting a socket nobody accepts from. So the instance starts over with a new set, and
// keeps the old one only when no descriptor is left for another.
void RenewWaitSet(PipeEnd& end) noexcept {
  UniqueFd fresh(epoll_create1(EPOLL_CLOEXEC));
  if (!fresh) {
    return;
  }
  std::lock_guard<std::mutex> guard(end.wait_set_lock);
  // Under the lock: a cancel either comes after it and finds the new set, or came before it and
  // its flag is seen here.
  if (end.cancelled.load(std::memory_order_acquire)) {
    AddCancel(fresh.get());
  }
  std::swap(end.wait_set, fresh);
  end.wait_set_epoch = ForkEpoch();
  end.listener_in_set = false;
}

// Makes sure the set holds the listener's current socket. False when it cannot.
bool WatchListener(PipeEnd& end) noexcept {
  const uint64_t generation = end.listener->bind_generation.load(std::memory_order_acquire);
  if (generation != end.watched_generation) {
    RenewWaitSet(end);
    end.watched_generation = generation;
  }
  if (!end.listener_in_set) {
    end.listener_in_set = AddListener(end.wait_set.get(), end.listener->descriptor.get());
  }
  return end.listener_in_set;
}

short PollEventsOf(uint32_t events) noexcept {
  return static_cast<short>(((events & EPOLLIN) != 0 ? POLLIN : 0) |
                            ((events & EPOLLHUP) != 0 ? POLLHUP : 0) |
                            ((events & EPOLLERR) != 0 ? POLLERR : 0));
}

}  // namespace

uint32_t OpenWaitSet(PipeEnd& end) noexcept {
  if (AlwaysReadable() < 0) {
    return Win32ErrorFromErrno(errno);
  }
  end.wait_set.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!end.wait_set) {
    return Win32ErrorFromErrno(errno);
  }
  end.wait_set_epoch = ForkEpoch();
  end.listener_in_set = false;
  return kErrorSuccess;
}

uint32_t WaitForClient(PipeEnd& end, Nanoseconds wait, short* revents) noexcept {
  *revents = 0;
  if (end.cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  int ready = 0;
  if (WatchListener(end)) {
    int timeout_ms = -1;
    if (wait != kNoEnd) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    epoll_event events[2];
    ready = epoll_wait(end.wait_set.get(), events, 2, timeout_ms);
    for (int index = 0; index < ready; ++index) {
      if (events[index].data.u32 == kListenerEntry) {
        *revents = PollEventsOf(events[index].events);
      }
    }
  } else {
    // The set cannot take the listener (out of memory, say): the listener is polled beside it,
    // as every waiting instance then does.
    pollfd watched[2] = {{end.listener->descriptor.get(), POLLIN, 0},
                         {end.wait_set.get(), POLLIN, 0}};
    timespec limit;
    ready = ppoll(watched, 2, PollLimit(wait, &limit), nullptr);
    *revents = ready > 0 ? watched[0].revents : 0;
  }
  if (end.cancelled.load(std::memory_order_acquire)) {
    *revents = 0;
    return kErrorOperationAborted;
  }
  if (ready < 0) {
    return errno == EINTR ? kErrorSuccess : Win32ErrorFromErrno(errno);
  }
  return kErrorSuccess;
}

int WaitSetBesideConnection(PipeEnd& end) noexcept {
  if (!end.wait_set) {
    return -1;
  }
  if (end.listener_in_set) {
    // A client arriving while this instance waits on its connection would wake it for nothing,
    // and keep the set readable until another instance took that client.
    epoll_ctl(end.wait_set.get(), EPOLL_CTL_DEL, end.listener->descriptor.get(), nullptr);
    end.listener_in_set = false;
  }
  return end.wait_set.get();
}

void WakeWaitSetForGood(PipeEnd& end) noexcept {
  std::lock_guard<std::mutex> guard(end.wait_set_lock);
  if (end.wait_set) {
    // Adding a ready descriptor wakes a thread in epoll_wait on the set, and a poll of it.
    AddCancel(end.wait_set.get());
  }
}

void CloseWaitSet(PipeEnd& end) noexcept {
  if (end.wait_set && end.listener_in_set && MayHaveForkedCopy(end.wait_set_epoch)) {
    epoll_ctl(end.wait_set.get(), EPOLL_CTL_DEL, end.listener->descriptor.get(), nullptr);
  }
  end.listener_in_set = false;
  end.wait_set.reset();
}

}  // namespace sealpipe::platform::linux_backend
