/*
 * Sends size-prefixed messages over Unix-domain SOCK_SEQPACKET sockets and serves them with one
 * thread per connection. A detached thread accepts and hands each connection to a detached thread
 * of its own, which reads until the declared size has arrived, adds to a shared count and closes
 * without answering. The client writes the whole message and then reads until that close, so the
 * close is what ends an exchange. The count goes up before it, so a finished send is already
 * counted.
 */
#include "raw_transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sealpipe::bench {
namespace {

// What a client reads an answer through, as the library's client does.
constexpr size_t kAnswerReadSize = 4096;

std::atomic<uint64_t> raw_deliveries{0};

// The test leaves room for the terminating zero that is copied too: with Linux's 108-byte
// sun_path, a path of 107 bytes fits and one of 108 is refused.
bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Read buffers, each lent to one connection thread at a time. A buffer on the stack of every
// new thread cost a page fault per message (each thread's stack pages are new to it), which
// made this baseline slower than the exchange itself warrants.
class BufferPool {
 public:
  // Allocates only when no spare is left, and outside the lock, so the pool grows to the number of
  // buffers in use at once. Contents are whatever the last user left.
  std::unique_ptr<uint8_t[]> Take() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!spare_.empty()) {
        std::unique_ptr<uint8_t[]> buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[kRawRecordSize]);
  }

  void Return(std::unique_ptr<uint8_t[]> buffer) {
    std::lock_guard<std::mutex> guard(lock_);
    spare_.push_back(std::move(buffer));
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

BufferPool buffer_pool;

void ServeConnection(int connection) {
  std::unique_ptr<uint8_t[]> buffer;
  // An exception leaving a detached thread would end the whole process, so a failed allocation
  // just drops the connection.
  try {
    buffer = buffer_pool.Take();
  } catch (...) {
    close(connection);
    return;
  }
  uint8_t size_field[4] = {};
  uint64_t received = 0;
  // Stands for "size not known yet"; a 32-bit size field can never produce this value.
  uint64_t declared = UINT64_MAX;
  while (received < declared) {
    const ssize_t count = recv(connection, buffer.get(), kRawRecordSize, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // The size field may be split between records: after a first record of 3 bytes, only byte 0 of
    // the next one is taken, into size_field[3].
    for (ssize_t i = 0; i < count && received + static_cast<uint64_t>(i) < 4; ++i) {
      size_field[received + static_cast<uint64_t>(i)] = buffer[i];
    }
    received += static_cast<uint64_t>(count);
    if (declared == UINT64_MAX && received >= 4) declared = RawDeclaredSize(size_field);
  }
  // A peer that closes early leaves `received` below `declared`, so its message is not counted.
  if (received >= declared) raw_deliveries.fetch_add(1, std::memory_order_relaxed);
  close(connection);
  try {
    buffer_pool.Return(std::move(buffer));
  } catch (...) {
    // A buffer the free list has no room for is simply freed.
  }
}

void AcceptLoop(int listener) {
  for (;;) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // Out of descriptors: the clients waiting in the queue get their turn once some close.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    try {
      std::thread(ServeConnection, connection).detach();
    } catch (...) {
      close(connection);
    }
  }
}

}  // namespace

// Returns a listener the caller must close, or -1 with `why` set. The path must not exist yet,
// since bind fails on an existing one and nothing here removes it.
int RawListen(const std::string& path, int socket_flags, std::string* why) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *why = "raw socket path too long: " + path;
    return -1;
  }
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | socket_flags, 0);
  if (listener < 0) {
    *why = std::string("raw socket: ") + std::strerror(errno);
    return -1;
  }
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    *why = std::string("raw bind/listen: ") + std::strerror(errno);
    close(listener);
    return -1;
  }
  return listener;
}

// Least significant byte first: 10 27 00 00 in hex gives 10000. The total includes these four
// bytes.
uint64_t RawDeclaredSize(const uint8_t size_field[4]) {
  return static_cast<uint64_t>(size_field[0]) | (static_cast<uint64_t>(size_field[1]) << 8) |
         (static_cast<uint64_t>(size_field[2]) << 16) |
         (static_cast<uint64_t>(size_field[3]) << 24);
}

// The socket already listens before the thread starts, so clients can connect as soon as this
// returns true.
bool StartRawServer(const std::string& path, std::string* why) {
  const int listener = RawListen(path, 0, why);
  if (listener < 0) return false;
  try {
    std::thread(AcceptLoop, listener).detach();
  } catch (...) {
    *why = "raw accept thread could not start";
    close(listener);
    return false;
  }
  return true;
}

uint64_t RawDeliveries() { return raw_deliveries.load(std::memory_order_relaxed); }

// Sizes below 4 are raised to 4 to hold the size field, and the size must fit 32 bits. For 300 the
// message begins 2C 01 00 00 in hex.
std::vector<uint8_t> RawMessage(size_t size) {
  std::vector<uint8_t> message(size < 4 ? 4 : size, 0x5A);
  const uint32_t total = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(total >> (8 * i));
  return message;
}

bool PeerRunsAs(int connection, unsigned int account) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof(peer) && peer.uid == account;
}

bool RawExchange(const std::string& path, const std::vector<uint8_t>& message,
                 std::vector<uint8_t>* answer, bool check_peer) {
  answer->clear();
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  const int peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (peer < 0) return false;
  bool ok = connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            (!check_peer || PeerRunsAs(peer, geteuid()));
  size_t sent = 0;
  while (ok && sent < message.size()) {
    // A record longer than the server's receive buffer would lose its tail, so none exceeds
    // kRawRecordSize.
    const size_t record =
        message.size() - sent < kRawRecordSize ? message.size() - sent : kRawRecordSize;
    // Without MSG_NOSIGNAL, a server that has closed would raise SIGPIPE and by default end this
    // process.
    const ssize_t count = send(peer, message.data() + sent, record, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<size_t>(count);
  }
  // Whatever the server answers, and then its close, which ends the exchange.
  uint8_t buffer[kAnswerReadSize];
  while (ok) {
    const ssize_t count = recv(peer, buffer, sizeof(buffer), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // Zero is an orderly close and means success; an error such as a reset fails the exchange.
      ok = count == 0;
      break;
    }
    answer->insert(answer->end(), buffer, buffer + count);
  }
  close(peer);
  return ok;
}

bool RawSend(const std::string& path, const std::vector<uint8_t>& message) {
  std::vector<uint8_t> answer;
  return RawExchange(path, message, &answer) && answer.empty();
}

}  // namespace sealpipe::bench
