#include "epoll_transport.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "raw_transport.h"
#include "sealed_exchange.h"

namespace sealpipe::bench {
namespace {

struct EpollServer {
  int listener = -1;
  SealedReceiver* receiver = nullptr;
  std::atomic<uint64_t> deliveries{0};
};

EpollServer servers[kMostEpollServers];
std::atomic<int> server_count{0};

// What a loop knows of one connection between two readiness events.
struct Progress {
  uint64_t received = 0;
  uint64_t declared = UINT64_MAX;
  uint8_t size_field[4] = {};
  // The whole request, for a sealed server only; its capacity stays with the descriptor.
  std::vector<uint8_t> bytes;
};

class EpollLoop {
 public:
  explicit EpollLoop(EpollServer* server) : server_(server), buffer_(kRawRecordSize) {}

  void Run() {
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) return;
    // Exclusive: one waiting loop is woken per new client, not all of them.
    epoll_event listen_event{};
    listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen_event.data.fd = server_->listener;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, server_->listener, &listen_event) != 0) {
      close(poller);
      return;
    }
    epoll_event events[64];
    for (;;) {
      const int count = epoll_wait(poller, events, 64, -1);
      for (int i = 0; i < count; ++i) {
        const int descriptor = events[i].data.fd;
        if (descriptor == server_->listener) {
          AcceptOne(poller);
        } else if (Drain(descriptor)) {
          // Closing the last descriptor of a socket also takes it out of the epoll set.
          close(descriptor);
        }
      }
    }
  }

 private:
  // One client per wake-up: the listener is level-triggered, so the loop comes straight back
  // for the next one, and with several loops the others get their share.
  void AcceptOne(int poller) {
    const int connection =
        accept4(server_->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) return;
    if (server_->receiver != nullptr && !server_->receiver->AcceptsPeer(connection)) {
      close(connection);
      return;
    }
    if (static_cast<size_t>(connection) >= progress_.size()) progress_.resize(connection + 64);
    Progress& progress = progress_[connection];
    progress.received = 0;
    progress.declared = UINT64_MAX;
    progress.bytes.clear();
    // The client usually writes right after its connect returns, so the message is often
    // already there: reading at once saves registering the connection at all.
    if (Drain(connection)) {
      close(connection);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = connection;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, connection, &event) != 0) close(connection);
  }

  // Reads what is there. True once the connection is done with: its message is whole, or the
  // client went away or failed.
  bool Drain(int connection) {
    Progress& progress = progress_[connection];
    for (;;) {
      const ssize_t count = recv(connection, buffer_.data(), buffer_.size(), 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (count <= 0) return true;
      for (ssize_t i = 0; i < count && progress.received + static_cast<uint64_t>(i) < 4; ++i) {
        progress.size_field[progress.received + static_cast<uint64_t>(i)] = buffer_[i];
      }
      progress.received += static_cast<uint64_t>(count);
      if (server_->receiver != nullptr)
        progress.bytes.insert(progress.bytes.end(), buffer_.data(), buffer_.data() + count);
      if (progress.declared == UINT64_MAX && progress.received >= 4) {
        progress.declared = RawDeclaredSize(progress.size_field);
      }
      if (progress.received >= progress.declared) {
        if (server_->receiver == nullptr) {
          server_->deliveries.fetch_add(1, std::memory_order_relaxed);
        } else if (server_->receiver->Take(progress.bytes, &answer_)) {
          server_->deliveries.fetch_add(1, std::memory_order_relaxed);
          // A small answer always fits the socket's buffer, so one send without waiting does.
          // An empty one is not sent: it would be a record of its own, not the close.
          if (!answer_.empty()) send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        return true;
      }
    }
  }

  EpollServer* server_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> answer_;
  std::vector<Progress> progress_;
};

}  // namespace

int StartEpollServer(const std::string& path, int threads, SealedReceiver* receiver,
                     std::string* why) {
  const int number = server_count.load();
  if (number >= kMostEpollServers) {
    *why = "too many epoll servers";
    return -1;
  }
  const int listener = RawListen(path, SOCK_NONBLOCK, why);
  if (listener < 0) return -1;
  EpollServer* server = &servers[number];
  server->listener = listener;
  server->receiver = receiver;
  try {
    for (int i = 0; i < threads; ++i) {
      std::thread([server] { EpollLoop(server).Run(); }).detach();
    }
  } catch (...) {
    *why = "epoll server thread could not start";
    return -1;
  }
  server_count = number + 1;
  return number;
}

uint64_t EpollDeliveries(int server) {
  return servers[server].deliveries.load(std::memory_order_relaxed);
}

}  // namespace sealpipe::bench
