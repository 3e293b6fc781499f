// Named pipes of the Linux backend, the functions of the platform contract: AF_UNIX
// SOCK_SEQPACKET sockets in the user's private pipe directory. "\\.\pipe\NAME" is the socket
// PipeDirectory()/NAME. The parts, each behind a header of its own:
//   pipe_address.h/.cpp                pipe name -> socket path and address, peer account check
//   listener.h, listener_registry.cpp  this process's listeners: registry, grace and reaper,
//                                      withdrawal, exit and fork hooks
//   listener_wait.h/.cpp               an instance's epoll set: one waiting instance woken per
//                                      client, cancels
//   socket_file.h/.cpp                 a listener's socket file: directory lock, stale-socket
//                                      probe, bind, and bind again when lost (KeepReachable)
//   pipe_end.h, record_io.cpp          what a PipeHandle owns; waits with time-outs and
//                                      cancellation, message and byte reads, record-sized sends
//   listen_queue_observer.h/.cpp       a listener's accept queue through sock_diag (WaitForPipe)
//   wait_time.h/.cpp                   the clock, sleeps and poll intervals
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
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/error.h"
#include "platform/linux/listen_queue_observer.h"
#include "platform/linux/listener.h"
#include "platform/linux/listener_wait.h"
#include "platform/linux/pipe_address.h"
#include "platform/linux/pipe_end.h"
#include "platform/linux/socket_file.h"
#include "platform/linux/user_directory.h"
#include "platform/linux/wait_time.h"
#include "platform/platform.h"

namespace sealpipe::platform {

using namespace linux_backend;  // the backend's own parts

namespace {

// Dumps of the listening sockets in a row that must all leave a socket file's listener out
// before WaitForPipe takes it for gone (see there).
constexpr int kListenerMissesForGone = 3;

// WaitNamedPipeW's special time-outs: 0 asks for the pipe's default time-out, which is 50 ms for
// pipes created with a default time-out of 0, as ours are.
constexpr uint32_t kWaitForever = kWaitInfinite;
constexpr uint32_t kDefaultWaitMs = 50;

// What ConnectionBudget sets aside: each connection of a server instance also keeps the
// instance's epoll set, and the process needs a few descriptors of its own (standard
// streams, listeners, the key file, a client of its own).
constexpr rlim_t kDescriptorsPerConnection = 2;
constexpr rlim_t kReservedDescriptors = 32;
// An unlimited or huge limit still only gives a count that fits the budget's type.
constexpr rlim_t kLargestDescriptorCount = 1u << 30;

}  // namespace

void PipeHandle::Close() noexcept {
  PipeEnd* end = static_cast<PipeEnd*>(native_);
  if (end == nullptr) {
    return;
  }
  native_ = nullptr;
  if (end->kind == EndKind::kServerInstance) {
    EndConnection(end->connection, end->connection_epoch);
    CloseWaitSet(*end);
    ReleaseListener(end->listener);
  } else {
    PassOnOverflow(*end);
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
    if (const uint32_t result = OpenWaitSet(*end)) {
      return result;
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
    end->listener = listener;
    // The set takes the listener with the instance's first wait.
    end->watched_generation = listener->bind_generation.load(std::memory_order_acquire);
    ReuseListener(registry, listener);
    listener->remove_when_unused = false;
    ++listener->instances;
    *instance = PipeHandle(end.release());
    return kErrorSuccess;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t TakeRefusedPeers(PipeHandle& instance) noexcept {
  PipeEnd* end = EndOf(instance);
  if (end == nullptr) return 0;
  const uint32_t refused = end->refused_peers;
  end->refused_peers = 0;
  return refused;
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
  if (end->connection) {
    return kErrorPipeConnected;
  }
  // Several instances may wait here on the same listener at once; each accept hands one queued
  // client to one of them. A client that connected, wrote and closed before this call is still
  // accepted normally, with its bytes readable: Win32 would say ERROR_NO_DATA, both count as
  // a connection to a caller that reads. The wait comes first: it returns at once for a client
  // already queued, and learns of an empty queue without an accept that finds nothing.
  CallTimeout timeout(timeout_ms);
  const int listening = end->listener->descriptor.get();
  for (;;) {
    const Nanoseconds left = timeout.Remaining();
    if (left != Nanoseconds::zero()) {
      short revents = 0;
      const Nanoseconds slice = std::min<Nanoseconds>(left, kSocketFileCheckInterval);
      if (const uint32_t result = WaitForClient(*end, slice, &revents)) {
        return result;
      }
      if (revents == 0) {
        // A quiet listener may be one nobody can reach any more.
        ListenerRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        KeepReachable(*end->listener, Clock::now());
        continue;
      }
      if ((revents & POLLIN) == 0 && (revents & (POLLHUP | POLLERR)) != 0) {
        // The listener was shut down under an instance that still waits on it: no client can
        // come any more, and waiting again would only spin.
        return kErrorBrokenPipe;
      }
    }
    UniqueFd connection(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) {
      const uint64_t epoch = ForkEpoch();
      pid_t client_process = 0;
      if (!PeerIsAccount(connection.get(), end->listener->account, &client_process)) {
        // Another account's client: refused, and the wait goes on.
        EndConnection(connection, epoch);
        ++end->refused_peers;
        continue;
      }
      end->connection = std::move(connection);
      end->connection_epoch = epoch;
      end->client_process = client_process;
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
    if (left == Nanoseconds::zero()) {
      return kErrorTimeout;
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
  if (!end->connection || !end->written) {
    // Nothing was written that anyone could still read.
    return kErrorSuccess;
  }
  // SIOCOUTQ counts the memory of records we sent that the peer has not yet received. A peer
  // that closes frees its queue, so the count also drops to zero when the peer goes away. No
  // event reports that the peer has read, so the count is polled, with growing intervals.
  CallTimeout timeout(timeout_ms);
  Nanoseconds interval = kFirstPollInterval;
  for (;;) {
    int queued = 0;
    if (ioctl(end->connection.get(), SIOCOUTQ, &queued) != 0) {
      return Win32ErrorFromErrno(errno);
    }
    if (queued <= 0) {
      return kErrorSuccess;
    }
    const Nanoseconds left = timeout.Remaining();
    if (left == Nanoseconds::zero()) {
      return kErrorTimeout;
    }
    // Asking for no event reports only a hang-up or an error: the peer has gone.
    short revents = 0;
    if (const uint32_t result =
            PollEnd(*end, end->connection.get(), 0, std::min(interval, left), &revents)) {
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
  if (!end->connection) {
    return NotConnectedError(*end);
  }
  EndConnection(end->connection, end->connection_epoch);
  end->client_process = 0;
  end->disconnected = true;
  end->written = false;
  DropPending(*end);
  return kErrorSuccess;
}

uint32_t PipeClientProcessId(PipeHandle& instance) noexcept {
  const PipeEnd* end = EndOf(instance);
  if (end == nullptr || end->kind != EndKind::kServerInstance || !end->connection) {
    return 0;
  }
  return static_cast<uint32_t>(end->client_process);
}

namespace {

// Where a client finds the socket of the pipe `name`.
uint32_t SocketPathOfPipe(const std::u16string& name, SocketPath* path) {
  std::string own_name;
  if (const uint32_t result = OwnNameOf(name, &own_name)) {
    return result;
  }
  return SocketPathOf(own_name, path, /*for_client=*/true);
}

// The same for an open, from the path this thread opened last when it is that pipe's: a sender
// speaks to one pipe over and over, and checking, converting and joining its name again would
// cost more than the rest of the open's own work. The directory is asked for on every open all
// the same, so one distrusted since (or never trusted) is not used from here. Null on failure,
// with `error` set. Throws bad_alloc.
const SocketPath* ClientSocketPathOf(const std::u16string& name, uint32_t* error) {
  thread_local std::u16string last_name;
  thread_local SocketPath last_path;
  if (!last_name.empty() && name == last_name) {
    const std::string directory = ClientPipeDirectory();
    if (!directory.empty() && directory == last_path.directory) {
      return &last_path;
    }
  }
  last_name.clear();
  *error = SocketPathOfPipe(name, &last_path);
  if (*error != kErrorSuccess) {
    return nullptr;
  }
  last_name = name;
  return &last_path;
}

}  // namespace

uint32_t OpenPipe(const std::u16string& name, PipeHandle* client) noexcept {
  if (client == nullptr) {
    return kErrorInvalidParameter;
  }
  try {
    uint32_t result = kErrorSuccess;
    const SocketPath* const path = ClientSocketPathOf(name, &result);
    if (path == nullptr) {
      return result;
    }
    auto end = std::make_unique<PipeEnd>();
    end->kind = EndKind::kClient;
    // Non-blocking: a full queue then fails the connect with EAGAIN (the pipe is busy) instead
    // of waiting, and reads and writes poll only when the kernel cannot finish them at once,
    // which is what gives them their time-outs.
    UniqueFd connection(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection) {
      return Win32ErrorFromErrno(errno);
    }
    if (ConnectToPath(connection.get(), *path) != 0) {
      // ECONNREFUSED (a socket file whose server died) and ENOENT both read as no pipe; EAGAIN
      // as a busy one. Either way the directory is judged afresh by the next open.
      const int error = errno;
      if (error != EAGAIN) {
        DistrustClientPipeDirectory();
      }
      return Win32ErrorFromErrno(error);
    }
    if (!PeerIsOurAccount(connection.get())) {
      DistrustClientPipeDirectory();
      return kErrorAccessDenied;
    }
    end->connection = std::move(connection);
    *client = PipeHandle(end.release());
    return kErrorSuccess;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t WaitForPipe(const std::u16string& name, uint32_t timeout_ms) noexcept {
  try {
    SocketPath path;
    if (const uint32_t result = SocketPathOfPipe(name, &path)) {
      return result;
    }
    if (timeout_ms == 0) {
      timeout_ms = kDefaultWaitMs;
    }
    const bool forever = timeout_ms == kWaitForever;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

    ListenQueueObserver observer;
    std::chrono::nanoseconds interval = kFirstPollInterval;
    int listener_missed = 0;
    for (;;) {
      struct stat status;
      if (stat(path.file.c_str(), &status) != 0) {
        return errno == ENOENT ? kErrorFileNotFound : Win32ErrorFromErrno(errno);
      }
      if (!S_ISSOCK(status.st_mode)) {
        return kErrorFileNotFound;
      }
      const QueueState state = observer.Observe(status);
      listener_missed = state == QueueState::kNoListener ? listener_missed + 1 : 0;
      switch (state) {
        case QueueState::kRoom:
          return kErrorSuccess;
        case QueueState::kNoListener:
          // The kernel hands a dump out in parts and starts each where the last ended, counted
          // in sockets: sockets that close meanwhile move that place on, so one dump may leave
          // a live listener out. Only a listener missing from several dumps in a row is gone;
          // a busy pipe taken for a missing one would make its client give up.
          if (listener_missed < kListenerMissesForGone) {
            continue;
          }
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

namespace {

uint32_t ReadEnd(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                 uint32_t timeout_ms, ClientRead client_read) noexcept {
  PipeEnd* end = nullptr;
  const uint32_t error = ConnectedEndFor(pipe, buffer, size, bytes_read, &end);
  if (error == kErrorOperationAborted && end != nullptr && end->kind == EndKind::kServerInstance &&
      end->pending_end > end->pending_begin && buffer != nullptr) {
    // The rest of a record taken before the cancel is still handed out: it left the kernel with
    // the record's first part, and a request it completes is served, not silently dropped.
    CallTimeout no_wait(0);
    return ReadMessage(*end, static_cast<uint8_t*>(buffer), size, bytes_read, no_wait);
  }
  if (error != kErrorSuccess) {
    return error;
  }
  try {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    CallTimeout timeout(timeout_ms);
    const uint32_t result = end->kind == EndKind::kServerInstance
                                ? ReadMessage(*end, bytes, size, bytes_read, timeout)
                                : ReadBytes(*end, bytes, size, bytes_read, timeout, client_read);
    return CancelledOr(*end, result);
  } catch (...) {
    // Only the overflow buffer allocates; without it no record can be read whole.
    return kErrorNotEnoughMemory;
  }
}

}  // namespace

uint32_t ReadPipe(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                  uint32_t timeout_ms) noexcept {
  return ReadEnd(pipe, buffer, size, bytes_read, timeout_ms, ClientRead::kRunTogether);
}

uint32_t ReadPipeOneWrite(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                          uint32_t timeout_ms) noexcept {
  return ReadEnd(pipe, buffer, size, bytes_read, timeout_ms, ClientRead::kFirstRecord);
}

uint32_t WritePipe(PipeHandle& pipe, const void* data, uint32_t size, uint32_t* bytes_written,
                   uint32_t timeout_ms) noexcept {
  PipeEnd* end = nullptr;
  const uint32_t error = ConnectedEndFor(pipe, data, size, bytes_written, &end);
  if (error != kErrorSuccess) {
    return error;
  }
  end->written = true;
  end->awaiting_answer = end->kind == EndKind::kClient;
  CallTimeout timeout(timeout_ms);
  return CancelledOr(
      *end, SendRecords(*end, static_cast<const uint8_t*>(data), size, bytes_written, timeout));
}

// A server instance's epoll set is made readable for good, because the listener it waits on is
// shared and cannot be shut down for one instance; a client end's connection is shut down, as
// it has nothing else to wait on. The flag goes first, so that whoever wakes finds it set.
void CancelPipeIo(PipeHandle& pipe) noexcept {
  PipeEnd* end = EndOf(pipe);
  if (end == nullptr) {
    return;
  }
  end->cancelled.store(true, std::memory_order_release);
  if (end->kind == EndKind::kServerInstance) {
    WakeWaitSetForGood(*end);
  } else if (end->connection) {
    shutdown(end->connection.get(), SHUT_RDWR);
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
      // The reaper may be waiting for this listener's grace alone; it can end now.
      registry.unused_changed.notify_all();
    } else {
      listener->remove_when_unused = true;
      WithdrawListener(registry, listener);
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
