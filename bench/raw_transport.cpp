#include "raw_transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace sealpipe::bench {
namespace {

// Records of at most this size: a SOCK_SEQPACKET send of a whole megabyte-sized message would
// fail with EMSGSIZE, so large messages go as several records, as the library's do.
constexpr size_t kRecordSize = 64 * 1024;

std::atomic<uint64_t> raw_deliveries{0};

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void ServeConnection(int connection) {
  // As large as a record, so that no record is ever cut short. On the stack: only the pages a
  // read fills are ever touched.
  uint8_t buffer[kRecordSize];
  uint8_t size_field[4] = {};
  uint64_t received = 0;
  uint64_t declared = UINT64_MAX;
  while (received < declared) {
    const ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t i = 0; i < count && received + static_cast<uint64_t>(i) < 4; ++i) {
      size_field[received + static_cast<uint64_t>(i)] = buffer[i];
    }
    received += static_cast<uint64_t>(count);
    if (declared == UINT64_MAX && received >= 4) {
      declared = static_cast<uint64_t>(size_field[0]) |
                 (static_cast<uint64_t>(size_field[1]) << 8) |
                 (static_cast<uint64_t>(size_field[2]) << 16) |
                 (static_cast<uint64_t>(size_field[3]) << 24);
    }
  }
  if (received >= declared) raw_deliveries.fetch_add(1, std::memory_order_relaxed);
  close(connection);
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

bool StartRawServer(const std::string& path, std::string* why) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *why = "raw socket path too long: " + path;
    return false;
  }
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    *why = std::string("raw socket: ") + std::strerror(errno);
    return false;
  }
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    *why = std::string("raw bind/listen: ") + std::strerror(errno);
    close(listener);
    return false;
  }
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

std::vector<uint8_t> RawMessage(size_t size) {
  std::vector<uint8_t> message(size < 4 ? 4 : size, 0x5A);
  const uint32_t total = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(total >> (8 * i));
  return message;
}

bool RawSend(const std::string& path, const std::vector<uint8_t>& message) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  const int peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (peer < 0) return false;
  bool ok = connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  size_t sent = 0;
  while (ok && sent < message.size()) {
    const size_t record = message.size() - sent < kRecordSize ? message.size() - sent : kRecordSize;
    const ssize_t count = send(peer, message.data() + sent, record, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<size_t>(count);
  }
  // The server closes once it has read the whole message; that end of file is the answer.
  while (ok) {
    uint8_t byte;
    const ssize_t count = recv(peer, &byte, 1, 0);
    if (count < 0 && errno == EINTR) continue;
    ok = count == 0;
    break;
  }
  close(peer);
  return ok;
}

}  // namespace sealpipe::bench
