// Whole exchanges, library and raw side by side: a client thread's message travels to the server
// of this same process and reaches its callback (or, raw, is read whole) before it counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "raw_transport.h"
#include "sealpipe.h"

namespace sealpipe::bench {
namespace {

constexpr uint8_t kSendType = 7;
constexpr uint32_t kSendValue = 42;
constexpr unsigned int kContextMenuCommand = 17;
constexpr size_t kTextSize = 100;
constexpr int64_t kSweepSizes[] = {16, 256, 4 << 10, 64 << 10, kLargestMessage};

// The counters of the size sweep: seconds per byte of text (a counter, so that its median over
// repetitions stays per byte) and page faults per message, which is where large messages lose
// their time.
class SweepCounters {
 public:
  explicit SweepCounters(size_t bytes_per_message)
      : bytes_per_message_(bytes_per_message), first_faults_(MinorPageFaults()) {}

  void Finish(benchmark::State& state) const {
    const double iterations = static_cast<double>(state.iterations());
    const double bytes = iterations * static_cast<double>(bytes_per_message_);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["s_per_byte"] =
        benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["faults_per_msg"] = benchmark::Counter(
        static_cast<double>(MinorPageFaults() - first_faults_), benchmark::Counter::kAvgIterations);
  }

 private:
  size_t bytes_per_message_;
  long first_faults_;
};

// IPCClientSend returns once the server has closed the connection, which it does only after
// the callback has returned, so every iteration is a delivered message.
void LibrarySend(benchmark::State& state, bool sweep) {
  const std::string text = BenchText(static_cast<size_t>(state.range(0)));
  const char* const pipe_name = LibraryPipeName().c_str();
  const SweepCounters sweep_counters(text.size());
  DeliveryTally tally(state, &LibraryDeliveries);
  for (auto _ : state) {
    ReleaseIPC(IPCClientSend(pipe_name, kSendType, kSendValue, text.c_str()));
    NoteLibrarySend();
  }
  tally.Finish(state);
  if (sweep) sweep_counters.Finish(state);
}

// A command returns as soon as it is written; the last iteration of each thread waits until
// the server has delivered everything sent so far, so the run's time covers every delivery.
void LibraryContextMenuCommand(benchmark::State& state) {
  const std::string& name = LibraryPipeName();
  IPC::IPCContextMenusClient client(std::wstring(name.begin(), name.end()));
  const std::string ascii = BenchText(static_cast<size_t>(state.range(0)));
  const std::wstring text(ascii.begin(), ascii.end());
  DeliveryTally tally(state, &LibraryDeliveries);
  benchmark::IterationCount remaining = state.max_iterations;
  for (auto _ : state) {
    client.ContextMenusCommand(kContextMenuCommand, text);
    NoteLibrarySend();
    // A command still missing this long after the last one was written is lost.
    if (--remaining == 0 && !WaitForLibraryDeliveries(std::chrono::seconds(2))) {
      state.SkipWithError("commands were not delivered within 2 s");
    }
  }
  tally.Finish(state);
}

// A raw server: where it listens and its count of messages read whole.
struct RawServer {
  const std::string& (*path)();
  uint64_t (*deliveries)();
};
constexpr RawServer kThreadPerConnection{&RawSocketPath, &RawDeliveries};
constexpr RawServer kEpollOneThread{&EpollOneSocketPath, &EpollOneDeliveries};
constexpr RawServer kEpollFourThreads{&EpollFourSocketPath, &EpollFourDeliveries};

// `text_size` is the library text this message stands for in the size sweep, 0 elsewhere.
void RawSendMessage(benchmark::State& state, RawServer server, size_t text_size) {
  const std::vector<uint8_t> message = RawMessage(static_cast<size_t>(state.range(0)));
  const std::string& path = server.path();
  const SweepCounters sweep_counters(text_size);
  DeliveryTally tally(state, server.deliveries);
  for (auto _ : state) {
    if (!RawSend(path, message)) state.SkipWithError("raw exchange failed");
  }
  tally.Finish(state);
  if (text_size != 0) sweep_counters.Finish(state);
}

}  // namespace

void RegisterEndToEndBenchmarks() {
  // The raw message is as long as the library's wire message for the same text.
  const int64_t wire_size = static_cast<int64_t>(LibraryWireSize(BenchText(kTextSize)));
  benchmark::RegisterBenchmark("e2e/IPCClientSend", LibrarySend, false)
      ->ArgName("text")
      ->Arg(kTextSize)
      ->Threads(1)
      ->Threads(16)
      ->UseRealTime();
  const std::pair<const char*, RawServer> raw_servers[] = {
      {"e2e/raw_seqpacket", kThreadPerConnection},
      {"e2e/epoll_1thread", kEpollOneThread},
      {"e2e/epoll_4threads", kEpollFourThreads}};
  for (const auto& [name, server] : raw_servers) {
    benchmark::RegisterBenchmark(name, RawSendMessage, server, size_t{0})
        ->ArgName("bytes")
        ->Arg(wire_size)
        ->Threads(1)
        ->Threads(16)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("e2e/ContextMenusCommand", LibraryContextMenuCommand)
      ->ArgName("text")
      ->Arg(kTextSize)
      ->Threads(1)
      ->Threads(16)
      ->UseRealTime();

  for (const int64_t size : kSweepSizes) {
    benchmark::RegisterBenchmark("size/IPCClientSend", LibrarySend, true)
        ->ArgName("text")
        ->Arg(size)
        ->UseRealTime();
  }
  for (const int64_t size : kSweepSizes) {
    const std::string text = BenchText(static_cast<size_t>(size));
    benchmark::RegisterBenchmark("size/raw_seqpacket", RawSendMessage, kThreadPerConnection,
                                 static_cast<size_t>(size))
        ->ArgName("bytes")
        ->Arg(static_cast<int64_t>(LibraryWireSize(text)))
        ->UseRealTime();
  }
}

}  // namespace sealpipe::bench
