// The library's own exchange done by hand, for the sealed limit: the client sends the wire
// message the library's client sends (packed by the library's codec, with its credential text
// and the platform's sealing), and the server opens and checks it with the same sealing calls
// and answers it as a server of the library's own interface does, with an empty reply under
// the server's sealed credential. What is left out is everything else the library does: its
// pool, its deadlines and flood defences, its console lines, the text conversion for the
// handler, the handler itself.
//
// With the peer checks and without the answer, it is the protocol limit: the least a sender and
// a server of the compatible interface must do per message (seal, check each other's account,
// open and check, close), and so the most any implementation of it can reach beside the limit.
#ifndef SEALPIPE_BENCH_SEALED_EXCHANGE_H_
#define SEALPIPE_BENCH_SEALED_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sealpipe::bench {

// How much sealing one exchange does.
enum class SealingWork {
  // What the library does in a steady stream: the sender keeps its sealed credential (the
  // library seals it again only once a minute), and each receiver takes a credential blob that
  // is byte for byte one it has already opened as checked. Per message that leaves one seal
  // (the payload, by the sender) and one open (the payload, by the server); the answer has an
  // empty payload, and its credential is a kept blob on both ends.
  kAsLibrary,
  // The protocol done naively: every credential sealed and opened afresh. Per message three
  // seals (the sender's credential and payload, the answer's credential) and three opens.
  kEveryMessage,
};

// What an exchange carries besides its sealing.
struct ExchangeShape {
  // The server answers, as the own interface does; otherwise it only closes, as the compatible
  // one does, and its close is the sender's acknowledgement.
  bool answered = true;
  // Both ends check the other's account as the library's do: the sender once connected
  // (SO_PEERCRED against geteuid), the server once it has accepted (SO_PEERCRED against the
  // account it started as).
  bool peer_checks = false;
};

// The own interface's exchange with the library's checks, and the compatible one's.
constexpr ExchangeShape kCheckedAnswered{true, true};
constexpr ExchangeShape kProtocolShape{false, true};

// Sealed credentials a receiver has opened and found right; compared byte for byte, as the
// library's receivers compare theirs.
class VerifiedBlobs {
 public:
  // True when `blob` (of `size` bytes) opens to `credential`: at once when it is a blob seen
  // before, else by opening it (and then it is kept, with `work` kAsLibrary).
  bool Check(const uint8_t* blob, size_t size, const std::u16string& credential, SealingWork work);

 private:
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> kept_;
};

// The server's side of one exchange, given the whole request. Writes the answer into `answer`
// (nothing when the shape has none) and returns true when the request is well formed, its
// credential opens to `credential` and its payload opens; false (no answer) otherwise.
class SealedReceiver {
 public:
  explicit SealedReceiver(SealingWork work, ExchangeShape shape = {});
  // Whether a connection just accepted may be served: true unless the shape checks peers and
  // the peer runs as another account.
  bool AcceptsPeer(int connection) const;
  bool Take(std::vector<uint8_t>& request, std::vector<uint8_t>* answer);

 private:
  SealingWork work_;
  ExchangeShape shape_;
  unsigned int account_;
  std::u16string credential_;
  std::vector<uint8_t> kept_token_;
  VerifiedBlobs verified_;
};

// The client's side: any number of threads may call Send at once.
class SealedSender {
 public:
  SealedSender(SealingWork work, size_t text_size, ExchangeShape shape = {});
  // One exchange with the server at `path`: connect, write, read the answer to the server's
  // close, check it. False when any step fails, the answer does not pass, or a server that
  // should only close answered.
  bool Send(const std::string& path);
  // The wire size of this sender's messages.
  size_t WireSize() const;

 private:
  std::vector<uint8_t> Message() const;

  SealingWork work_;
  ExchangeShape shape_;
  std::u16string credential_;
  std::u16string payload_;
  std::vector<uint8_t> kept_token_;
  VerifiedBlobs verified_;
};

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_SEALED_EXCHANGE_H_
