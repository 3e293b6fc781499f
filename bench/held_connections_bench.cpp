// Many clients at once against the one server: each connects and writes the first half of a
// message, and all stay connected, so the server holds one handler thread per connection,
// blocked in its read. Then every client writes the rest and waits for the server to close.
// What it costs to hold them is read from the kernel: threads and resident memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "codec/text_conversion.h"
#include "platform/platform.h"

namespace sealpipe::bench {
namespace {

constexpr int64_t kConnections = 1000;
constexpr size_t kTextSize = 100;
constexpr auto kSettleLimit = std::chrono::seconds(10);

using Client = Pipe_ContextMenus::NamedPipesClient;

bool WriteAll(platform::PipeHandle& pipe, const uint8_t* data, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    uint32_t step = 0;
    if (platform::WritePipe(pipe, data + done, size - done, &step) != platform::kErrorSuccess ||
        step == 0) {
      return false;
    }
    done += step;
  }
  return true;
}

// The server never replies; its close is the end of the exchange.
void ReadUntilClosed(platform::PipeHandle& pipe) {
  uint8_t buffer[256];
  uint32_t delivered = 0;
  while (platform::ReadPipe(pipe, buffer, sizeof(buffer), &delivered) == platform::kErrorSuccess) {
  }
}

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void HeldConnections(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::string& name = LibraryPipeName();
  const std::u16string name16(name.begin(), name.end());
  const std::vector<uint8_t> message = PrepareMessage(7, 42, AnsiToWide(BenchText(kTextSize)));
  const uint32_t first_part = static_cast<uint32_t>(message.size() / 2);
  const uint32_t second_part = static_cast<uint32_t>(message.size()) - first_part;

  size_t held = 0;
  uint64_t delivered = 0;
  uint64_t delivered_while_held = 0;
  long threads_before = 0;
  long peak_threads = 0;
  long resident_before = 0;
  long resident_held = 0;
  long peak_resident = 0;
  bool peak_reset = false;
  for (auto _ : state) {
    threads_before = ProcessThreads();
    resident_before = ResidentKib();
    peak_reset = ResetPeakResident();
    MarkLibraryRunStart();
    const uint64_t delivered_before = LibraryDeliveries();
    peak_threads = threads_before;

    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>(name16);
      if (!client->Connect()) continue;
      if (!WriteAll(client->pipe(), message.data(), first_part)) {
        client->pipe().Close();
        continue;
      }
      clients.push_back(std::move(client));
    }
    held = clients.size();

    // The listener accepts behind the clients' backs; the connections are held once each has
    // its handler thread.
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
      const long threads = ProcessThreads();
      if (threads > peak_threads) peak_threads = threads;
      if (threads - threads_before >= static_cast<long>(held) ||
          std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    resident_held = ResidentKib();
    delivered_while_held = LibraryDeliveries() - delivered_before;

    for (auto& client : clients) {
      if (WriteAll(client->pipe(), message.data() + first_part, second_part)) NoteLibrarySend();
    }
    for (auto& client : clients) {
      ReadUntilClosed(client->pipe());
      client->pipe().Close();
    }
    WaitForLibraryDeliveries(kSettleLimit);
    delivered = LibraryDeliveries() - delivered_before;
    peak_resident = PeakResidentKib();

    // The handler threads print their last line after closing; let them all end, so that the
    // next benchmark does not share the machine with a thousand exiting threads.
    const auto settle_deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (ProcessThreads() > threads_before &&
           std::chrono::steady_clock::now() < settle_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  state.counters["held"] = static_cast<double>(held);
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["delivered_early"] = static_cast<double>(delivered_while_held);
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["rss_before_mb"] = Mib(resident_before);
  state.counters["rss_held_mb"] = Mib(resident_held);
  state.counters["peak_rss_mb"] = Mib(peak_resident);
  state.counters["kib_per_conn"] =
      count == 0
          ? 0.0
          : static_cast<double>(resident_held - resident_before) / static_cast<double>(count);
  std::string label;
  if (delivered != count) label += "NOT ALL DELIVERED ";
  if (delivered_while_held != 0) label += "HALF MESSAGES DELIVERED ";
  if (!peak_reset) label += "peak_rss_mb is the peak since the process started";
  if (!label.empty()) state.SetLabel(label);
}

}  // namespace

void RegisterHeldConnectionsBenchmark() {
  benchmark::RegisterBenchmark("held_connections", HeldConnections)
      ->ArgName("connections")
      ->Arg(kConnections)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace sealpipe::bench
