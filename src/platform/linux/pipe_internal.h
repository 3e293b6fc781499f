// The private header of the Linux pipe backend, shared by its parts:
//   pipe_address.cpp           pipe name -> socket path and address, peer account check
//   listener_registry.cpp      this process's listeners: grace, reaper, exit and fork hooks,
//                              stale-socket probe, bind and bind again
//   record_io.cpp              waits with time-outs and cancellation, message and byte reads,
//                              record-sized sends
//   listen_queue_observer.cpp  a listener's accept queue through sock_diag (WaitForPipe)
//   named_pipe.cpp             the functions of the platform contract
#ifndef SEALPIPE_PLATFORM_LINUX_PIPE_INTERNAL_H_
#define SEALPIPE_PLATFORM_LINUX_PIPE_INTERNAL_H_

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "platform/platform.h"

namespace sealpipe::platform::posix {

using Clock = std::chrono::steady_clock;

// A record has to fit the sender's socket buffer (212992 bytes by default, less when an
// administrator lowers wmem_default), so longer writes go out as several records.
constexpr size_t kLargestRecord = 64 * 1024;

// How often instances check that the socket file still belongs to their listener: new ones
// when they are created, waiting ones between slices of their wait. Half a second, so that an
// idle server notices a lost socket file within a second.
constexpr std::chrono::milliseconds kSocketFileCheckInterval{500};

constexpr std::chrono::microseconds kFirstPollInterval{200};

// ---------------------------------------------------------------------------------------------
// Pipe addresses (pipe_address.cpp)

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
// True when the peer of `connection` runs as our own account (SO_PEERCRED). `peer_process`, when
// given, receives the peer's process id from the same answer (0 unless it is our account).
bool PeerIsOurAccount(int connection, pid_t* peer_process = nullptr) noexcept;

// ---------------------------------------------------------------------------------------------
// Listeners (listener_registry.cpp)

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
// Binds a new listener for `own_name`. Throws nothing but may fail with any error.
uint32_t BindListener(const std::string& own_name, Listener** created);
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
// With the registry lock held, at most once per check interval: binds the socket file again
// when it was lost.
void KeepReachable(Listener& listener, Clock::time_point now) noexcept;

// ---------------------------------------------------------------------------------------------
// Pipe ends and record I/O (record_io.cpp)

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
  UniqueFd cancel_event;
  // The connected socket: the accepted client on a server instance, none while idle.
  UniqueFd connection;
  // Server instances: the process that connected `connection`, as SO_PEERCRED gave it when the
  // connection was accepted; 0 while none is connected.
  pid_t client_process = 0;
  // Win32 tells an instance that never had a client (listening) from one whose client was
  // disconnected; the two fail I/O with different errors.
  bool disconnected = false;
  // Whether this connection has been written to. Until it has, a flush has nothing to wait for
  // and need not ask the kernel; the server's instances never write at all.
  bool written = false;
  // Client ends: the server reset the connection, closing it with bytes of ours unread. The
  // end of the connection then reads as kErrorConnectionReset, whichever read reaches it.
  bool peer_reset = false;
  // Client ends: a request went out since the last read, so the answer cannot be there yet; the
  // next read waits before it receives instead of finding the queue empty first.
  bool awaiting_answer = false;
  // Server instances: clients of another account refused since TakeRefusedPeers last looked.
  // Only the instance's own thread touches it.
  uint32_t refused_peers = 0;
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

inline PipeEnd* EndOf(const PipeHandle& handle) noexcept {
  return static_cast<PipeEnd*>(handle.native());
}

// What I/O on an instance without a client reports.
uint32_t NotConnectedError(const PipeEnd& end) noexcept;
// Forgets what a read kept of the previous connection.
void DropPending(PipeEnd& end) noexcept;

void SleepFor(std::chrono::nanoseconds duration) noexcept;
std::chrono::nanoseconds NextPollInterval(std::chrono::nanoseconds interval) noexcept;
// Closes a connected socket even when a forked child still holds a copy of the descriptor: the
// peer must see the end of the connection now, not when that child exits.
void EndConnection(UniqueFd& connection) noexcept;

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
// cancel event: 0 with `*revents` set (0 when the time passed), or kErrorOperationAborted.
uint32_t PollEnd(PipeEnd& end, int descriptor, short events, Nanoseconds wait,
                 short* revents) noexcept;
// Waits until `events` (or a hang-up or error) is reported: 0, kErrorTimeout or
// kErrorOperationAborted.
uint32_t WaitFor(PipeEnd& end, int descriptor, short events, Deadline& deadline) noexcept;

// Message mode (server instances) and byte mode (client ends). Throw bad_alloc.
uint32_t ReadMessage(PipeEnd& end, uint8_t* buffer, uint32_t size, uint32_t* bytes_read,
                     Deadline& deadline);
uint32_t ReadBytes(PipeEnd& end, uint8_t* buffer, uint32_t size, uint32_t* bytes_read,
                   Deadline& deadline);
// Sends `size` bytes as records of at most kLargestRecord.
uint32_t SendRecords(PipeEnd& end, const uint8_t* data, uint32_t size, uint32_t* bytes_written,
                     Deadline& deadline) noexcept;

// The checks every read and write makes before touching the connection: a count to report
// into (zeroed here), a real end, a buffer for a non-empty transfer, no cancel, and a
// connected peer.
uint32_t ConnectedEndFor(PipeHandle& pipe, const void* buffer, uint32_t size, uint32_t* count,
                         PipeEnd** end) noexcept;
// kErrorOperationAborted for a failed transfer on a cancelled end, `result` otherwise.
uint32_t CancelledOr(const PipeEnd& end, uint32_t result) noexcept;

// ---------------------------------------------------------------------------------------------
// The listen-queue observer (listen_queue_observer.cpp)

enum class QueueState { kRoom, kFull, kNoListener, kUnknown };

// Reads the accept queue of the listening socket bound to the file `status` describes, through
// the sock_diag netlink interface: a connection attempt would itself take a place in the queue
// and, once accepted, reach the server as a client that says nothing.
class ListenQueueObserver {
 public:
  ListenQueueObserver() noexcept;
  ListenQueueObserver(const ListenQueueObserver&) = delete;
  ListenQueueObserver& operator=(const ListenQueueObserver&) = delete;

  // The state of the listener bound to the file `status` describes. Throws bad_alloc.
  QueueState Observe(const struct stat& status);

 private:
  bool SendDumpRequest() noexcept;
  // kRoom or kFull for the listening socket bound to `status`, kNoListener for any other;
  // `payload` is one SOCK_DIAG_BY_FAMILY answer without its netlink header.
  static QueueState StateOf(const unsigned char* payload, size_t size,
                            const struct stat& status) noexcept;

  UniqueFd descriptor_;
  uint32_t sequence_ = 0;
  std::vector<unsigned char> reply_;
};

}  // namespace sealpipe::platform::posix

#endif  // SEALPIPE_PLATFORM_LINUX_PIPE_INTERNAL_H_
