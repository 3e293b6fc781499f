// The listen-queue observer of the Linux backend: reads a listener's accept queue through the
// sock_diag netlink interface, without joining it.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/listen_queue_observer.h"

namespace sealpipe::platform::linux_backend {
namespace {

// The kernel reports listening sockets in the TCP state numbering.
constexpr int kListenState = 10;

}  // namespace

ListenQueueObserver::ListenQueueObserver() noexcept
    : descriptor_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (descriptor_) {
    // A dump is answered at once; the limit only keeps a misbehaving kernel module from
    // hanging the caller.
    timeval limit{1, 0};
    setsockopt(descriptor_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
}

QueueState ListenQueueObserver::Observe(const struct stat& status) {
  if (!descriptor_ || !SendDumpRequest()) {
    return QueueState::kUnknown;
  }
  if (reply_.empty()) {
    // netlink never sends more than 32 KiB in one datagram to a reader offering that much.
    reply_.resize(32 * 1024);
  }
  QueueState state = QueueState::kNoListener;
  for (;;) {
    const ssize_t received = recv(descriptor_.get(), reply_.data(), reply_.size(), 0);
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
          state =
              StateOf(reply_.data() + offset + NLMSG_HDRLEN,
                      header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN), status);
        }
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

bool ListenQueueObserver::SendDumpRequest() noexcept {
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
    sent = sendto(descriptor_.get(), &message, sizeof(message), 0,
                  reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof(message));
}

// kRoom or kFull for the listening socket bound to `status`, kNoListener for any other;
// `payload` is one SOCK_DIAG_BY_FAMILY answer without its netlink header.
QueueState ListenQueueObserver::StateOf(const unsigned char* payload, size_t size,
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

}  // namespace sealpipe::platform::linux_backend
