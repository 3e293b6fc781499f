// The thread-per-connection baseline, kept for comparison with earlier figures: the same
// exchange over a bare Unix SOCK_SEQPACKET socket, with no codec, no sealing and no console
// lines. Like the library's first server it accepts on one listener thread and reads each
// connection on a detached thread of its own; like the library's client it connects, writes
// one message, waits for the server to close and closes. RawSend is also the client of the
// epoll limit (epoll_transport.h).
#ifndef SEALPIPE_BENCH_RAW_TRANSPORT_H_
#define SEALPIPE_BENCH_RAW_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sealpipe::bench {

// Records of at most this size: a SOCK_SEQPACKET send of a whole megabyte-sized message would
// fail with EMSGSIZE, so large messages go as several records, as the library's do. A server
// reading into a buffer this large never has a record cut short.
constexpr size_t kRawRecordSize = 64 * 1024;

// A SOCK_SEQPACKET socket (with `socket_flags` such as SOCK_NONBLOCK) bound to `path` and
// listening; -1, with `why` set, on failure.
int RawListen(const std::string& path, int socket_flags, std::string* why);

// The total size a message declares in its first four bytes.
uint64_t RawDeclaredSize(const uint8_t size_field[4]);

// Binds and listens on `path` and starts the accept loop. False, with `why` set, on failure.
bool StartRawServer(const std::string& path, std::string* why);

// Messages the raw server has read whole since it started.
uint64_t RawDeliveries();

// A message of `size` bytes (at least 4) whose first four bytes hold its size, little-endian,
// as the library's messages do; that is how the server knows it has read all of it.
std::vector<uint8_t> RawMessage(size_t size);

// One exchange: connect, write `message`, read what the server writes until it closes, close.
// With `check_peer`, the server's account is checked once connected, as the library's client
// checks it (PeerRunsAs against geteuid). False when any step fails.
bool RawExchange(const std::string& path, const std::vector<uint8_t>& message,
                 std::vector<uint8_t>* answer, bool check_peer = false);

// True when the peer of `connection` runs as `account` (SO_PEERCRED).
bool PeerRunsAs(int connection, unsigned int account);

// One exchange with a server that answers nothing. False when any step fails or it answered.
bool RawSend(const std::string& path, const std::vector<uint8_t>& message);

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_RAW_TRANSPORT_H_
