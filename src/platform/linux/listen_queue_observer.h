// The listen-queue observer of the Linux backend (listen_queue_observer.cpp): a listener's
// accept queue, read through the sock_diag netlink interface without joining it.
#ifndef SEALPIPE_PLATFORM_LINUX_LISTEN_QUEUE_OBSERVER_H_
#define SEALPIPE_PLATFORM_LINUX_LISTEN_QUEUE_OBSERVER_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace sealpipe::platform::linux_backend {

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

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_LISTEN_QUEUE_OBSERVER_H_
