// Record I/O of the Linux backend: waits with time-outs and cancellation, message-mode and
// byte-mode reads of SOCK_SEQPACKET records, and sends cut into records. Sockets do not
// block: each transfer is tried first, and polled for only when the kernel cannot finish it.
//
// The end of a connection is believed only when a second receive confirms it. A non-blocking
// SOCK_SEQPACKET receive looks at the queue first and at the peer's shutdown after it, without
// one lock over both: a peer that sends its last record and closes in between makes the
// receive report the end while that record sits in the queue (measured: about one exchange in
// 4000 when the reader is already waiting). Once the shutdown has been seen, every record sent
// before it is queued, so the second receive finds it. A poll reads the shutdown before the
// queue, so a wait that reported the hang-up has seen it just as well: the first receive after
// such a wait needs no second one. That is how a client's exchange usually ends: the server
// closes while the client waits for it.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/error.h"
#include "platform/linux/listener_wait.h"
#include "platform/linux/pipe_end.h"

namespace sealpipe::platform::linux_backend {
namespace {

constexpr size_t kSmallestRecord = 1024;

size_t PendingBytes(const PipeEnd& end) noexcept { return end.pending_end - end.pending_begin; }

size_t TakePending(PipeEnd& end, uint8_t* buffer, size_t size) noexcept {
  const size_t taken = std::min(size, PendingBytes(end));
  if (taken > 0) {
    std::memcpy(buffer, end.overflow.get() + end.pending_begin, taken);
    end.pending_begin += taken;
  }
  return taken;
}

// The overflow of the last client end that closed, waiting for the next one. A client end
// lives for one exchange, and 64 KiB allocated and freed for each one is work for nothing (the
// heap may even give the pages back and fault them in again): a sender reuses the buffer
// instead. One is kept; senders on several threads at once allocate the others as before.
std::atomic<uint8_t*> spare_client_overflow{nullptr};

// Throws std::bad_alloc.
uint8_t* Overflow(PipeEnd& end) {
  if (!end.overflow) {
    uint8_t* const spare = end.kind == EndKind::kClient
                               ? spare_client_overflow.exchange(nullptr, std::memory_order_acquire)
                               : nullptr;
    end.overflow.reset(spare != nullptr ? spare : new uint8_t[kLargestRecord]);
  }
  return end.overflow.get();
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

}  // namespace

void EndConnection(UniqueFd& connection, uint64_t epoch_at_open) noexcept {
  if (!connection) {
    return;
  }
  // Without a copy in a forked child our close is the peer's end of the connection, and it
  // resets the peer when bytes of its are still unread here.
  if (!MayHaveForkedCopy(epoch_at_open)) {
    connection.reset();
    return;
  }
  // A peer learns that we left with its bytes unread only from the close itself, which resets
  // the connection when our queue still holds them. A shutdown first would show it a plain end
  // of the connection before that, and a sender would take the plain end for an answer. So a
  // connection with bytes unread is only closed: the child's copy then delays the peer's
  // failure, but never turns it into success.
  int unread = 0;
  if (ioctl(connection.get(), SIOCINQ, &unread) != 0 || unread == 0) {
    shutdown(connection.get(), SHUT_RDWR);
  }
  connection.reset();
}

uint32_t NotConnectedError(const PipeEnd& end) noexcept {
  return end.disconnected ? kErrorPipeNotConnected : kErrorPipeListening;
}

void DropPending(PipeEnd& end) noexcept {
  end.overflow.reset();
  end.pending_begin = 0;
  end.pending_end = 0;
}

void PassOnOverflow(PipeEnd& end) noexcept {
  uint8_t* const overflow = end.overflow.release();
  uint8_t* none = nullptr;
  if (overflow != nullptr &&
      !spare_client_overflow.compare_exchange_strong(none, overflow, std::memory_order_release)) {
    delete[] overflow;
  }
  end.pending_begin = 0;
  end.pending_end = 0;
}

// A signal ends a wait like the time does. The flag is read after the wait as well: a
// cancelled client end wakes through its shut-down connection, which looks like a hang-up.
uint32_t PollEnd(PipeEnd& end, int descriptor, short events, Nanoseconds wait,
                 short* revents) noexcept {
  *revents = 0;
  if (end.cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  // A server instance's set, which a cancel makes readable; a client end's cancel shuts its
  // connection down instead.
  pollfd watched[2] = {{descriptor, events, 0}, {WaitSetBesideConnection(end), POLLIN, 0}};
  const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
  timespec limit;
  const int ready = ppoll(watched, count, PollLimit(wait, &limit), nullptr);
  if (end.cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  if (ready < 0) {
    return errno == EINTR ? kErrorSuccess : Win32ErrorFromErrno(errno);
  }
  *revents = watched[0].revents;
  return kErrorSuccess;
}

// The caller then repeats the call that would have blocked.
uint32_t WaitFor(PipeEnd& end, int descriptor, short events, CallTimeout& timeout,
                 short* reported) noexcept {
  for (;;) {
    const Nanoseconds left = timeout.Remaining();
    if (left == Nanoseconds::zero()) {
      return kErrorTimeout;
    }
    short revents = 0;
    if (const uint32_t result = PollEnd(end, descriptor, events, left, &revents)) {
      return result;
    }
    if (revents != 0) {
      if (reported != nullptr) {
        *reported = revents;
      }
      return kErrorSuccess;
    }
  }
}

// Message mode (server instances): one record per read, 234 while a record has more to give.
uint32_t ReadMessage(PipeEnd& end, uint8_t* buffer, uint32_t size, uint32_t* bytes_read,
                     CallTimeout& timeout) {
  if (PendingBytes(end) > 0) {
    *bytes_read = static_cast<uint32_t>(TakePending(end, buffer, size));
    return PendingBytes(end) > 0 ? kErrorMoreData : kErrorSuccess;
  }
  uint8_t* const overflow = Overflow(end);
  bool reset_seen = false;
  bool end_confirmed = false;
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec parts[2] = {{buffer, size}, {overflow, kLargestRecord}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t length = recvmsg(end.connection.get(), &message, MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        // Nothing queued yet; a time-out leaves the stream as it was.
        if (const uint32_t result = WaitFor(end, end.connection.get(), POLLIN, timeout)) {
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
      if (!end_confirmed) {
        end_confirmed = true;
        continue;
      }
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
                   CallTimeout& timeout, ClientRead how) {
  // Set once an end of the connection needs no second receive: one was reported already, or
  // the wait just before the receive saw the peer hang up.
  bool end_confirmed = false;
  short reported = 0;
  if (end.awaiting_answer && timeout.Remaining() != Nanoseconds::zero()) {
    end.awaiting_answer = false;
    // The receive below still decides what arrived: a wake-up only says that something did.
    if (const uint32_t result = WaitFor(end, end.connection.get(), POLLIN, timeout, &reported)) {
      return result;
    }
    end_confirmed = (reported & POLLHUP) != 0;
  }
  size_t filled = TakePending(end, buffer, size);
  // The rest of a record already taken is all a first-record read hands out.
  const bool enough = how == ClientRead::kFirstRecord && filled > 0;
  uint8_t* const overflow = filled < size && !enough ? Overflow(end) : nullptr;
  bool reset_seen = false;
  while (filled < size && !enough) {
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
    const ssize_t length = recvmsg(end.connection.get(), &message, MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error == EAGAIN && filled == 0) {
        if (const uint32_t result =
                WaitFor(end, end.connection.get(), POLLIN, timeout, &reported)) {
          return result;
        }
        end_confirmed = end_confirmed || (reported & POLLHUP) != 0;
        continue;
      }
      if (error == ECONNRESET && !reset_seen) {
        reset_seen = true;
        end.peer_reset = true;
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
      if (!end_confirmed) {
        end_confirmed = true;
        continue;
      }
      return end.peer_reset ? kErrorConnectionReset : kErrorBrokenPipe;
    }
    const size_t record_size = static_cast<size_t>(length);
    if (record_size <= room) {
      filled += record_size;
      if (how == ClientRead::kFirstRecord && filled > 0) {
        break;
      }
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

uint32_t SendRecords(PipeEnd& end, const uint8_t* data, uint32_t size, uint32_t* bytes_written,
                     CallTimeout& timeout) noexcept {
  size_t record_limit = kLargestRecord;
  size_t sent = 0;
  do {
    const size_t record = std::min<size_t>(size - sent, record_limit);
    const ssize_t result =
        send(end.connection.get(), data + sent, record, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error == EAGAIN) {
        // The peer's queue is full: wait for room, and on a time-out report what went out.
        if (const uint32_t waited = WaitFor(end, end.connection.get(), POLLOUT, timeout)) {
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
  if (!(*end)->connection) {
    return NotConnectedError(**end);
  }
  return kErrorSuccess;
}

// A transfer that a cancel interrupted may have failed in its own way first (the shut-down
// connection of a client end reads as its end); the caller learns of the cancel either way.
uint32_t CancelledOr(const PipeEnd& end, uint32_t result) noexcept {
  // A read that handed out bytes keeps its own result: those bytes are gone from the kernel, and
  // the caller must see them.
  if (result != kErrorSuccess && result != kErrorMoreData &&
      end.cancelled.load(std::memory_order_acquire)) {
    return kErrorOperationAborted;
  }
  return result;
}

}  // namespace sealpipe::platform::linux_backend
