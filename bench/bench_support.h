// What the benchmarks share: the one library server of this process, the count of messages
// its callback has seen, the wire size of a message, and the kernel's view of this process.
#ifndef SEALPIPE_BENCH_BENCH_SUPPORT_H_
#define SEALPIPE_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sealpipe::bench {

// The library server's pipe ("\\.\pipe\NAME") and, for the raw baseline, the path of its own
// socket. Both are unique to this process; valid once StartBenchServers has succeeded.
const std::string& LibraryPipeName();
const std::string& RawSocketPath();

// The Unix socket the library serves LibraryPipeName on, by the mapping its Linux backend
// documents ($XDG_RUNTIME_DIR/sealpipe/NAME); for clients that speak to it below the library.
const std::string& LibrarySocketPath();

// The epoll servers of the limit baseline, on one thread and on four: their socket paths and
// the messages each has read whole.
const std::string& EpollOneSocketPath();
const std::string& EpollFourSocketPath();
uint64_t EpollOneDeliveries();
uint64_t EpollFourDeliveries();

// The sealed limit (sealed_exchange.h) on one epoll thread, doing the library's sealing work
// and, beside it, sealing every credential afresh: socket paths and checked deliveries.
const std::string& SealedSocketPath();
const std::string& SealedFreshSocketPath();
uint64_t SealedDeliveries();
uint64_t SealedFreshDeliveries();
// The same, answered, with the peer checks of both ends (sealed_checked), and the protocol
// limit: checked, unanswered, the compatible interface's exchange (sealed_exchange.h), on one
// epoll thread and on four.
const std::string& SealedCheckedSocketPath();
uint64_t SealedCheckedDeliveries();
const std::string& ProtocolSocketPath();
uint64_t ProtocolDeliveries();
const std::string& ProtocolFourSocketPath();
uint64_t ProtocolFourDeliveries();

// A server of the library's own interface (sealpipe_server_start), which answers every
// request once its handler has returned, and the messages its handler received that passed.
const std::string& OwnPipeName();
uint64_t OwnDeliveries();

// Points the library's per-user directories at a private scratch directory (so that a run
// neither reads nor creates the user's real key), starts the library server and the raw
// server, and checks that a message goes through each. False, with `why` set, on failure.
bool StartBenchServers(std::string* why);

// Removes the scratch directory. The servers keep running until the process ends.
void RemoveScratchDirectory();

// Messages the library callback has received since the process started, and how many of them
// failed the credential check.
uint64_t LibraryDeliveries();
uint64_t LibraryFailedChecks();
// Of those, the context-menu commands (type 6) that passed the check.
uint64_t LibraryCommandDeliveries();

// Messages the benchmarks have handed to the library's client side. Fire-and-forget commands
// return before the server has read them, so a run that ends waits until the deliveries since
// its start have caught up with its sends. A message lost in an earlier run must not make every
// later run wait, hence the mark at the start of each run.
void MarkLibraryRunStart();
void NoteLibrarySend();
bool WaitForLibraryDeliveries(std::chrono::milliseconds limit);

// The text size of the end-to-end exchanges.
constexpr size_t kBenchTextSize = 100;

// The largest text the benchmarks send.
constexpr size_t kLargestMessage = 1 << 20;

// A printable ASCII text of `size` bytes.
std::string BenchText(size_t size);

// The number of bytes the library puts on the wire for `text` sent with IPCClientSend.
size_t LibraryWireSize(const std::string& text);

// Counts deliveries across one benchmark run, and marks its start. Thread 0 takes the first
// reading before any thread enters the timed loop and the last one after every thread has left it;
// Finish then sets the delivery rate and fails the run unless each iteration of each thread was
// delivered, and none failed the credential check.
class DeliveryTally {
 public:
  using Reading = uint64_t (*)();
  DeliveryTally(benchmark::State& state, Reading reading);
  void Finish(benchmark::State& state);

 private:
  Reading reading_;
  uint64_t first_ = 0;
  uint64_t first_failed_checks_ = 0;
};

// Minor page faults of the whole process so far (getrusage).
long MinorPageFaults();

// Fields of /proc/self/status. Memory in KiB; -1 when the field cannot be read.
long ProcessThreads();
long ResidentKib();
long PeakResidentKib();
// The same of another process of this user.
long ResidentKibOf(int pid);
long PeakResidentKibOf(int pid);
// Starts a new peak for PeakResidentKib (clear_refs 5). False where the kernel refuses it.
bool ResetPeakResident();

// Registration, in the order the table lists them. Called after StartBenchServers: some
// arguments are wire sizes, and working those out takes the library's sealing key.
void RegisterEndToEndBenchmarks();
void RegisterCodecBenchmarks();
void RegisterHeldConnectionsBenchmark();

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_BENCH_SUPPORT_H_
