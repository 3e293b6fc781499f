// The receiving side: a server for one pipe name, served by a pool of threads that each own one
// pipe instance, accept on it and handle the connection themselves.
//
// Why a pool of accepting handlers rather than a listener handing connections to new threads:
// starting a thread per connection was most of the old server's cost, and every hand-off from
// one thread to another is a cross-CPU wake-up. Here the thread that accepts a connection reads
// and delivers it; before it does, it makes sure another thread waits for the next client
// (starting one, up to the handler limit), so that a slow callback never holds up the rest.
// Threads that find themselves idle with others waiting end after a while.
//
// Nothing that goes wrong for a moment ends the server: failures to create an instance, to
// accept, or to start a thread are printed and retried with a bounded back-off, and an accepted
// connection is always served, on the thread that holds it if no other can start. The server
// ends only when it is stopped, or when its name can never be served.
#ifndef SEALPIPE_SERVER_PIPE_SERVER_H_
#define SEALPIPE_SERVER_PIPE_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace sealpipe {

// What a server knows of one request beyond its message, and the answer its handler gives.
struct Call {
  // The sending process, 0 when the platform cannot tell.
  uint32_t sender_pid = 0;
  // The credential check passed (a failed check with value 120 keeps its value and text, and a
  // sent value of -1 passes: neither value alone says which happened).
  bool checked = false;
  // The reply's text, once the handler gave one.
  bool replied = false;
  std::u16string reply;
};

// Where a server hands each checked message: (type, value, text), the payload's text in the
// ANSI code page, whole (embedded zeros kept). A failed check arrives as (type, -1, empty).
// Called on a pool thread, possibly on several at once, with no lock held.
struct Delivery {
  void (*deliver)(void* context, uint8_t type, int32_t value, const std::string& text, Call& call);
  void* context;
  // A server of sealpipe's own interface answers every request that arrived whole, once its
  // handler has returned: with the reply's text, or an empty reply (the same wire format). That
  // answer is what lets its senders report success only for handled messages. A request that
  // did not arrive whole is then not handed on at all: its sender sees a broken connection.
  // The compatible server never writes, and hands on what arrived, as peers expect of it.
  bool answer = false;
  // The credential that requests are checked against and answers sealed with; empty: the
  // module's (the build's), read from the module state.
  std::u16string credential{};
  // Each Call is told the sending process (a system call a connection; Wine asks the
  // wineserver for it), for handlers that hand it on.
  bool tell_sender = false;
  // The server's console lines (its pool threads' and its start's) go to the log hook only,
  // never to stdout: nothing is printed while no hook is set.
  bool quiet = false;
  // Texts are handed on in UTF-8 (sealpipe's own interface) rather than the ANSI code page.
  bool utf8_text = false;
};

// What a server has done since it started, as an operator would watch it. Each connection
// counts in at most one of timed_out, shed and too_large; each handler call in exactly one of
// delivered and failed_checks.
struct ServerStats {
  uint64_t delivered = 0;      // handler calls for requests that passed the credential check
  uint64_t failed_checks = 0;  // handler calls for requests that failed it (or were malformed)
  uint64_t timed_out = 0;      // connections whose request was not whole by the deadline
  uint64_t shed = 0;           // connections that had sent nothing, ended to make room
  uint64_t refused_peers = 0;  // clients of another user account, refused at accept
  uint64_t too_large = 0;      // requests that declared more than the message limit
  uint32_t handlers_now = 0;   // handler calls running at this moment
  uint32_t handlers_peak = 0;  // the most handler calls that ever ran at once
};

// The counters behind ServerStats: atomics, so that counting takes no lock on the message path.
struct ServerCounters {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> failed_checks{0};
  std::atomic<uint64_t> timed_out{0};
  std::atomic<uint64_t> shed{0};
  std::atomic<uint64_t> refused_peers{0};
  std::atomic<uint64_t> too_large{0};
  std::atomic<uint32_t> handlers_now{0};
  std::atomic<uint32_t> handlers_peak{0};

  void EnterHandler() noexcept;
  void LeaveHandler() noexcept;
  // Each counter read on its own: a snapshot of a running server is a moment for each of them.
  ServerStats Read() const noexcept;
};

class PipeServerCore;

class PipeServer {
 public:
  // Starts serving `name`: returns 0 once the name's first instance exists, so a client that
  // opens it right after the call is served. Gives kErrorInvalidName for a name that cannot be
  // a pipe, kErrorAccessDenied when the name is already served (by this process or another) or
  // lives in a directory that cannot be trusted, or the error that kept the first thread from
  // starting. The start prints what the listener always printed, failure lines included.
  // `exact_name` false says the caller's text for the name could not be converted exactly:
  // the name is then refused like an invalid one, after the same lines.
  static uint32_t Start(const std::u16string& name, Delivery delivery,
                        std::unique_ptr<PipeServer>* server, bool exact_name = true) noexcept;

  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  // Stops (see Stop) and frees the server.
  ~PipeServer();

  // Removes the name (new senders find no pipe), ends queued, idle and half-read connections
  // (their senders see a broken connection), then waits for running callbacks to return and
  // for their answers to go out. Called from one of this server's own callbacks it cannot wait
  // for that callback: it returns once every other thread has ended, and the calling thread
  // ends the server once its callback returns. Safe from any thread, several at once.
  void Stop() noexcept;

  // Says that the server will run until the process ends: its threads that end on their own
  // then detach instead of waiting for a Stop to join them. For the compatible start only.
  void NeverStopped() noexcept;

  // Moves the server to another name: threads take the new name on their next wait (the
  // instance a thread already waits on still takes one client). The new name's first instance
  // is created before this returns; on failure nothing changes. For the compatible start only.
  uint32_t Redirect(const std::u16string& name, bool exact_name = true) noexcept;

  // The server's counters so far; all zero once it has stopped.
  ServerStats Stats() noexcept;

 private:
  explicit PipeServer(std::shared_ptr<PipeServerCore> core) noexcept;
  // The core while the server runs; Stop takes it under `lock_`, so that stops racing each
  // other (a handler's and the host's) each find it or find it gone, never half-reset.
  std::mutex lock_;
  std::shared_ptr<PipeServerCore> core_;
  // The fork generation (lifecycle::ForkGeneration) of the process that started the server. In a
  // forked child the server's threads do not exist, so a stop or a destructor there neither
  // waits for them nor takes a lock one of them may have held at the fork: it lets go instead.
  uint64_t generation_ = 0;
};

// Test hook: the next `count` attempts to start a pool thread fail with
// kErrorNotEnoughMemory, as when the process has reached its thread limit.
void FailThreadStartsForTesting(int count) noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_SERVER_PIPE_SERVER_H_
