// The limit the library is held to: the raw exchange served by the cheapest server this
// transport allows. A few threads, each an epoll loop that accepts, reads the one message of a
// connection into a buffer it keeps for its whole life, and closes; no thread per connection,
// no codec, no sealing, no console lines. Clients are the raw transport's RawSend.
//
// The same loops serve the sealed limit: given a SealedReceiver, a loop keeps each request
// whole, opens and checks it, and writes the answer before it closes.
#ifndef SEALPIPE_BENCH_EPOLL_TRANSPORT_H_
#define SEALPIPE_BENCH_EPOLL_TRANSPORT_H_

#include <cstdint>
#include <string>

namespace sealpipe::bench {

class SealedReceiver;

// Binds and listens on `path` and starts `threads` epoll loops on it, answering through
// `receiver` when it is not null (which must then outlive the process's threads). Returns the
// server's number for EpollDeliveries, or -1 with `why` set. At most kMostEpollServers per
// process.
constexpr int kMostEpollServers = 8;
int StartEpollServer(const std::string& path, int threads, SealedReceiver* receiver,
                     std::string* why);

// Messages server `server` has read whole (and, sealed, found right) since it started.
uint64_t EpollDeliveries(int server);

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_EPOLL_TRANSPORT_H_
