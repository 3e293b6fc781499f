// What a PipeHandle owns in the Linux backend: a server instance or a client end, and the
// record I/O on its connection (record_io.cpp). Shared by the backend's contract functions and
// its record I/O only.
#ifndef SEALPIPE_PLATFORM_LINUX_PIPE_END_H_
#define SEALPIPE_PLATFORM_LINUX_PIPE_END_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/linux/unique_fd.h"
#include "platform/linux/wait_time.h"
#include "platform/platform.h"

namespace sealpipe::platform::linux_backend {

struct Listener;

// A record has to fit the sender's socket buffer (212992 bytes by default, less when an
// administrator lowers wmem_default), so longer writes go out as several records.
constexpr size_t kLargestRecord = 64 * 1024;

enum class EndKind { kServerInstance, kClient };

struct PipeEnd {
  EndKind kind = EndKind::kClient;
  Listener* listener = nullptr;
  // Set by CancelPipeIo, from any thread, and never cleared: every later wait fails too.
  std::atomic<bool> cancelled{false};
  // Server instances only: the epoll set the instance waits in (listener_wait.h). While it waits
  // for a client the set holds the listener, as an exclusive entry; while it waits on its
  // connection the listener is out of it, so that clients do not wake a busy instance. After a
  // cancel it also holds an always-readable event, which wakes every wait in it. An instance
  // lives as long as a server thread and waits for many clients, so the set is made once (again
  // only when the listener was bound again).
  UniqueFd wait_set;
  // ForkEpoch() when `wait_set` was made, and whether the listener is in it, bound as the
  // listener's `watched_generation`. Only the instance's own thread touches these.
  uint64_t wait_set_epoch = 0;
  bool listener_in_set = false;
  uint64_t watched_generation = 0;
  // Server instances: held by the instance's thread while it replaces `wait_set`, and by
  // CancelPipeIo while it uses it, so that a cancel never reaches a descriptor number that has
  // been closed and reused.
  std::mutex wait_set_lock;
  // The connected socket: the accepted client on a server instance, none while idle. A client
  // end lives for one exchange and needs no second descriptor: CancelPipeIo shuts its
  // connection down, which wakes its waits.
  UniqueFd connection;
  // ForkEpoch() when `connection` was accepted (backend_lifecycle.h).
  uint64_t connection_epoch = 0;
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
  // the first read of a connection (a client end takes over the one the last closed client end
  // passed on) and never zeroed: only the pages a record reaches become resident, so the idle
  // connections a server holds cost next to no memory for it.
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
// The same for a client end that closes, whose overflow the next client end reads through.
void PassOnOverflow(PipeEnd& end) noexcept;

// Closes a connected socket, opened when ForkEpoch() was `epoch_at_open`, even when a forked
// child still holds a copy of the descriptor: the peer must see the end of the connection now,
// not when that child exits.
void EndConnection(UniqueFd& connection, uint64_t epoch_at_open) noexcept;

// A caller's time-out. The clock is read only once a call has to wait, so that a transfer the
// kernel completes at once costs no more than the system call itself.
class CallTimeout {
 public:
  explicit CallTimeout(uint32_t timeout_ms) noexcept : timeout_ms_(timeout_ms) {}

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

// One wait of at most `wait` (kNoEnd: no limit) for `events` on `descriptor`, the end's
// connection, beside what CancelPipeIo wakes: 0 with `*revents` set (0 when the time passed),
// or kErrorOperationAborted.
uint32_t PollEnd(PipeEnd& end, int descriptor, short events, Nanoseconds wait,
                 short* revents) noexcept;
// Waits until `events` (or a hang-up or error) is reported: 0, kErrorTimeout or
// kErrorOperationAborted. `reported`, when given, receives what the poll reported on success.
uint32_t WaitFor(PipeEnd& end, int descriptor, short events, CallTimeout& timeout,
                 short* reported = nullptr) noexcept;

// How far a byte-mode read goes: it fills the buffer with every record that has arrived, as
// ReadPipe does, or it stops after the first record that brought bytes (ReadPipeOneWrite).
enum class ClientRead { kRunTogether, kFirstRecord };

// Message mode (server instances) and byte mode (client ends). Throw bad_alloc.
uint32_t ReadMessage(PipeEnd& end, uint8_t* buffer, uint32_t size, uint32_t* bytes_read,
                     CallTimeout& timeout);
uint32_t ReadBytes(PipeEnd& end, uint8_t* buffer, uint32_t size, uint32_t* bytes_read,
                   CallTimeout& timeout, ClientRead how = ClientRead::kRunTogether);
// Sends `size` bytes as records of at most kLargestRecord.
uint32_t SendRecords(PipeEnd& end, const uint8_t* data, uint32_t size, uint32_t* bytes_written,
                     CallTimeout& timeout) noexcept;

// The checks every read and write makes before touching the connection: a count to report
// into (zeroed here), a real end, a buffer for a non-empty transfer, no cancel, and a
// connected peer.
uint32_t ConnectedEndFor(PipeHandle& pipe, const void* buffer, uint32_t size, uint32_t* count,
                         PipeEnd** end) noexcept;
// kErrorOperationAborted for a failed transfer on a cancelled end, `result` otherwise.
uint32_t CancelledOr(const PipeEnd& end, uint32_t result) noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_PIPE_END_H_
