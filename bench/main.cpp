// sealpipe_bench: the library measured against the raw transport, and a summary of the figures
// that matter, one line each, after the table.
//
// The library prints console lines for every connection to standard output. They are part of
// what the library does, so they stay switched on, but they must not end up in the table: the
// table goes to a copy of the original standard output, and descriptor 1 itself is pointed at
// /dev/null before anything is printed, so stdio gives it full buffering. What the figures
// include is therefore the formatting and the stdio lock of those lines, not a terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "idle_pressure.h"
#include "interleaved_rounds.h"
#include "large_messages.h"
#include "raw_transport.h"
#include "sealed_exchange.h"
#include "sealpipe.h"
#include "syscall_driver.h"

namespace {

// An output stream buffer over a descriptor, for the saved standard output.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) {
    setp(buffer_, buffer_ + sizeof(buffer_));
  }
  ~DescriptorBuffer() override { Drain(); }

 protected:
  int_type overflow(int_type character) override {
    if (Drain() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(character, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(character);
      pbump(1);
    }
    return traits_type::not_eof(character);
  }
  int sync() override { return Drain(); }

 private:
  int Drain() {
    const char* next = pbase();
    while (next < pptr()) {
      const ssize_t count = write(descriptor_, next, static_cast<size_t>(pptr() - next));
      if (count <= 0) return -1;
      next += count;
    }
    setp(buffer_, buffer_ + sizeof(buffer_));
    return 0;
  }

  int descriptor_;
  char buffer_[4096];
};

// The console table, keeping aside the median of every run (or the run itself when there is
// only one) for the summary. Repetitions run in random order, so the table is held back and
// printed at the end in the order the benchmarks were registered, each with its median and its
// coefficient of variation.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  struct Figures {
    bool failed = false;
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      Keep(run);
      const bool spread = run.aggregate_name == "median" || run.aggregate_name == "cv";
      if (run.run_type != Run::RT_Aggregate || spread) shown.push_back(run);
    }
    if (!shown.empty()) held_back_.push_back(std::move(shown));
  }

  void Finalize() override {
    std::stable_sort(
        held_back_.begin(), held_back_.end(),
        [](const std::vector<Run>& left, const std::vector<Run>& right) {
          return std::tie(left.front().family_index, left.front().per_family_instance_index) <
                 std::tie(right.front().family_index, right.front().per_family_instance_index);
        });
    for (const std::vector<Run>& runs : held_back_) ConsoleReporter::ReportRuns(runs);
    held_back_.clear();
  }

  bool any_failed() const { return any_failed_; }

  // The counter `counter` of the run of `function` (with `args` unless empty) on `threads`
  // threads ("" when the run names none); null when that run is missing or failed.
  const double* Find(const std::string& function, const std::string& args,
                     const std::string& threads, const std::string& counter) const {
    for (const auto& [key, figures] : kept_) {
      if (key.function != function || key.threads != threads) continue;
      if (!args.empty() && key.args != args) continue;
      if (figures.failed) return nullptr;
      const auto found = figures.counters.find(counter);
      return found == figures.counters.end() ? nullptr : &found->second;
    }
    return nullptr;
  }

 private:
  struct Key {
    std::string function;
    std::string args;
    std::string threads;
    bool operator<(const Key& other) const {
      return std::tie(function, args, threads) <
             std::tie(other.function, other.args, other.threads);
    }
  };

  void Keep(const Run& run) {
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") return;
    Figures& figures =
        kept_[Key{run.run_name.function_name, run.run_name.args, run.run_name.threads}];
    if (run.error_occurred) {
      figures.failed = true;
      any_failed_ = true;
      return;
    }
    figures.counters.clear();
    for (const auto& [name, counter] : run.counters) figures.counters[name] = counter.value;
  }

  std::map<Key, Figures> kept_;
  std::vector<std::vector<Run>> held_back_;
  bool any_failed_ = false;
};

std::string Fixed2(const double* value) {
  if (value == nullptr) return "n/a";
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f", *value);
  return text;
}

std::string Fixed2(double value) { return Fixed2(&value); }

// The lines taken from the table: figures that are not ratios, so its medians serve.
void PrintTableSummary(const SummaryReporter& report, std::ostream& out) {
  out << "codec_us pack_parse_nosealing = "
      << Fixed2(report.Find("codec/PackMessage+ParseMessage_vs_sealing", "text:100", "",
                            "nosealing_us"))
      << "\n";

  const double* delivered = report.Find("held_connections", "connections:1000", "", "delivered");
  const double* peak = report.Find("held_connections", "connections:1000", "", "peak_rss_mb");
  // Connections held past the request deadline are cut, and reach the handler as failed checks
  // before their second half is written: counted in `delivered`, but not intact.
  const double* cut = report.Find("held_connections", "connections:1000", "", "delivered_early");
  char held[160];
  if (delivered != nullptr && peak != nullptr && cut != nullptr) {
    std::snprintf(held, sizeof(held),
                  "held_connections delivered = %.0f/1000 (%.0f of them cut while held) "
                  "peak_rss_mb = %.0f",
                  *delivered, *cut, *peak);
  } else {
    std::snprintf(held, sizeof(held), "held_connections delivered = n/a/1000 peak_rss_mb = n/a");
  }
  out << held << "\n";
}

namespace bench = sealpipe::bench;

constexpr uint8_t kSendType = 7;
constexpr uint32_t kSendValue = 42;
constexpr size_t kTextSize = bench::kBenchTextSize;
constexpr size_t kSmallerSweepText = 64 << 10;

bench::Contender LibraryContender(size_t text_size) {
  auto text = std::make_shared<const std::string>(bench::BenchText(text_size));
  // IPCClientSend returns after the server has closed, so its result says nothing the count of
  // deliveries does not; that count is what decides.
  return {"library",
          [text] {
            ReleaseIPC(IPCClientSend(bench::LibraryPipeName().c_str(), kSendType, kSendValue,
                                     text->c_str()));
            return true;
          },
          &bench::LibraryDeliveries};
}

// The library's own interface: sealpipe_send returns 0 only once the server has answered, which
// it does after its handler.
bench::Contender AcknowledgedLibraryContender() {
  auto text = std::make_shared<const std::string>(bench::BenchText(kTextSize));
  return {"library_acknowledged",
          [text] {
            return sealpipe_send(bench::OwnPipeName().c_str(), kSendType, kSendValue, text->data(),
                                 text->size(), 0, nullptr) == SEALPIPE_OK;
          },
          &bench::OwnDeliveries};
}

bench::Contender RawContender(const char* name, const std::string& (*path)(),
                              uint64_t (*deliveries)()) {
  auto message = std::make_shared<const std::vector<uint8_t>>(
      bench::RawMessage(bench::LibraryWireSize(bench::BenchText(kTextSize))));
  return {name, [message, path] { return bench::RawSend(path(), *message); }, deliveries};
}

bench::Contender SealedContender(const char* name, bench::SealingWork work,
                                 const std::string& (*path)(), uint64_t (*deliveries)(),
                                 bench::ExchangeShape shape = {}) {
  auto sender = std::make_shared<bench::SealedSender>(work, kTextSize, shape);
  return {name, [sender, path] { return sender->Send(path()); }, deliveries};
}

// "NAME = X", or "NAME = n/a (what went wrong)" when an exchange failed or was not delivered.
void PrintRatio(std::ostream& out, const std::string& name, const bench::Comparison& comparison,
                double figure, const std::string& note = "") {
  out << name << " = ";
  if (comparison.problem.empty()) {
    out << Fixed2(figure);
  } else {
    out << "n/a (" << comparison.problem << ")";
  }
  out << "   [" << Fixed2(comparison.first_per_second) << " vs "
      << Fixed2(comparison.second_per_second) << " msgs/s, median of rounds" << note << "]\n";
}

void PrintInterleavedSummary(int rounds, std::ostream& out) {
  bench::RoundsOptions one_client;
  one_client.rounds = rounds;
  one_client.clients = 1;
  bench::RoundsOptions sixteen_clients = one_client;
  sixteen_clients.clients = 16;

  // One client: every contender in the same rounds. `library` is the compatible interface,
  // which nothing answers, beside `limit`, which answers nothing either; the sealed limit
  // answers as the own interface does, so it stands beside the own interface's send.
  // The protocol limit and the checked sealed limit add the peer checks both ends of the
  // library make: what any implementation of the protocol must do, and so its ceiling.
  enum OneClient {
    kLibrary,
    kLimit,
    kAcknowledged,
    kSealed,
    kSealedFresh,
    kProtocol,
    kSealedChecked
  };
  const bench::RoundsOfMany one(
      {LibraryContender(kTextSize),
       RawContender("limit", &bench::EpollOneSocketPath, &bench::EpollOneDeliveries),
       AcknowledgedLibraryContender(),
       SealedContender("sealed_limit", bench::SealingWork::kAsLibrary, &bench::SealedSocketPath,
                       &bench::SealedDeliveries),
       SealedContender("sealed_limit_fresh", bench::SealingWork::kEveryMessage,
                       &bench::SealedFreshSocketPath, &bench::SealedFreshDeliveries),
       SealedContender("protocol_limit", bench::SealingWork::kAsLibrary, &bench::ProtocolSocketPath,
                       &bench::ProtocolDeliveries, bench::kProtocolShape),
       SealedContender("sealed_checked", bench::SealingWork::kAsLibrary,
                       &bench::SealedCheckedSocketPath, &bench::SealedCheckedDeliveries,
                       bench::kCheckedAnswered)},
      one_client);
  const bench::Comparison limit_1 = one.Compare(kLibrary, kLimit);
  PrintRatio(out, "ratio e2e_1client library/limit", limit_1, limit_1.ratio);
  const bench::Comparison sealed_1 = one.Compare(kAcknowledged, kSealed);
  PrintRatio(out, "ratio e2e_1client library/sealed_limit", sealed_1, sealed_1.ratio,
             "; library: sealpipe_send, answered");
  const bench::Comparison fresh_1 = one.Compare(kAcknowledged, kSealedFresh);
  PrintRatio(out, "ratio e2e_1client library/sealed_limit_fresh", fresh_1, fresh_1.ratio,
             "; library: sealpipe_send, answered");
  const bench::Comparison ceiling_1 = one.Compare(kProtocol, kLimit);
  PrintRatio(out, "ratio e2e_1client protocol_limit/limit", ceiling_1, ceiling_1.ratio,
             "; the most the compatible exchange can reach");
  const bench::Comparison protocol_1 = one.Compare(kLibrary, kProtocol);
  PrintRatio(out, "ratio e2e_1client library/protocol_limit", protocol_1, protocol_1.ratio);
  const bench::Comparison checked_1 = one.Compare(kAcknowledged, kSealedChecked);
  PrintRatio(out, "ratio e2e_1client library/sealed_checked", checked_1, checked_1.ratio,
             "; library: sealpipe_send, answered");
  out << "rates e2e_1client msgs/s: limit " << Fixed2(one.MedianPerSecond(kLimit))
      << ", sealed_limit " << Fixed2(one.MedianPerSecond(kSealed)) << ", sealed_limit_fresh "
      << Fixed2(one.MedianPerSecond(kSealedFresh)) << ", protocol_limit "
      << Fixed2(one.MedianPerSecond(kProtocol)) << ", sealed_checked "
      << Fixed2(one.MedianPerSecond(kSealedChecked)) << ", library IPCClientSend "
      << Fixed2(one.MedianPerSecond(kLibrary)) << ", library sealpipe_send "
      << Fixed2(one.MedianPerSecond(kAcknowledged)) << "\n";

  enum SixteenClients { kLibrary16, kLimit16, kThreadPerConnection, kProtocol16 };
  const bench::RoundsOfMany sixteen(
      {LibraryContender(kTextSize),
       RawContender("epoll_4threads", &bench::EpollFourSocketPath, &bench::EpollFourDeliveries),
       RawContender("raw_tpc", &bench::RawSocketPath, &bench::RawDeliveries),
       SealedContender("protocol_limit_4threads", bench::SealingWork::kAsLibrary,
                       &bench::ProtocolFourSocketPath, &bench::ProtocolFourDeliveries,
                       bench::kProtocolShape)},
      sixteen_clients);
  const bench::Comparison limit_16 = sixteen.Compare(kLibrary16, kLimit16);
  PrintRatio(out, "ratio e2e_16clients library/limit", limit_16, limit_16.ratio);
  const bench::Comparison tpc_16 = sixteen.Compare(kLibrary16, kThreadPerConnection);
  PrintRatio(out, "ratio e2e_16clients library/tpc", tpc_16, tpc_16.ratio);
  const bench::Comparison ceiling_16 = sixteen.Compare(kProtocol16, kLimit16);
  PrintRatio(out, "ratio e2e_16clients protocol_limit/limit", ceiling_16, ceiling_16.ratio,
             "; both on 4 epoll threads");
  const bench::Comparison protocol_16 = sixteen.Compare(kLibrary16, kProtocol16);
  PrintRatio(out, "ratio e2e_16clients library/protocol_limit", protocol_16, protocol_16.ratio);

  // Messages per second of each size, turned into seconds per byte.
  const bench::Comparison sizes = bench::CompareInRounds(
      LibraryContender(bench::kLargestMessage), LibraryContender(kSmallerSweepText), one_client);
  const double per_byte = sizes.ratio == 0.0
                              ? 0.0
                              : static_cast<double>(kSmallerSweepText) /
                                    static_cast<double>(bench::kLargestMessage) / sizes.ratio;
  PrintRatio(out, "scaling per_byte_1MiB/per_byte_64KiB", sizes, per_byte);
}

void PrintIdlePressure(std::ostream& out) {
  const bench::IdlePressureOptions options;
  const bench::IdlePressureResult result = bench::RunIdlePressure(options);
  if (!result.problem.empty() && result.held == 0) {
    out << "hostile_idle delivered = n/a/" << options.messages << " (" << result.problem << ")\n";
    return;
  }
  out << "hostile_idle delivered = " << result.delivered << "/" << options.messages
      << "   [idle connections held " << result.held << "/" << options.idle_connections
      << ", opened " << result.opened << ", server nofile " << result.descriptor_limit << ", "
      << Fixed2(result.seconds) << " s";
  if (!result.problem.empty()) out << ", " << result.problem;
  out << "]\n";
}

// The worst case of the README's memory bound: every handler holding a largest message at once;
// and the time per byte of the largest messages, one sender after another.
void PrintLargeMessages(int rounds, std::ostream& out) {
  const bench::LargeThroughputResult throughput = bench::MeasureLargeThroughput(rounds);
  out << "large ns_per_wire_byte_16MiB = ";
  if (throughput.problem.empty()) {
    out << Fixed2(throughput.ns_per_wire_byte);
  } else {
    out << "n/a (" << throughput.problem << ")";
  }
  out << "   [1 sender, IPCClientSend, " << throughput.wire_bytes << " wire bytes each, "
      << Fixed2(throughput.messages_per_second) << " msgs/s, median of rounds]\n";
  out.flush();

  constexpr size_t kSenders = 32;
  const bench::LargeMessagesResult result = bench::RunLargeMessages(kSenders);
  out << "large peak_rss_mb_32x16MiB = ";
  if (!result.problem.empty()) {
    out << "n/a (" << result.problem << ")\n";
    return;
  }
  out << Fixed2(result.peak_rss_mb) << "   [server process; " << result.delivered << "/"
      << result.senders << " delivered at once, " << result.wire_bytes << " wire bytes each, idle "
      << Fixed2(result.idle_rss_mb) << " MiB]\n";
}

// Options of this binary's own, taken out of the arguments before Google Benchmark sees them.
struct OwnOptions {
  int rounds = 5;
  bool idle_pressure = true;
  bool large_messages = true;
};

OwnOptions TakeOwnOptions(std::vector<char*>* arguments) {
  OwnOptions options;
  std::vector<char*> rest;
  for (char* argument : *arguments) {
    const std::string text = argument;
    if (text.rfind("--sealpipe_rounds=", 0) == 0) {
      options.rounds = std::atoi(text.c_str() + std::strlen("--sealpipe_rounds="));
    } else if (text == "--sealpipe_idle_pressure=false") {
      options.idle_pressure = false;
    } else if (text == "--sealpipe_large_messages=false") {
      options.large_messages = false;
    } else {
      rest.push_back(argument);
    }
  }
  *arguments = rest;
  return options;
}

// A thousand held connections take two descriptors each in this process, one per end.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == sealpipe::bench::kHoldIdleFlag)
    return sealpipe::bench::HoldIdleConnectionsMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == sealpipe::bench::kServeLargeFlag)
    return sealpipe::bench::ServeLargeMessagesMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == sealpipe::bench::kSyscallServeFlag)
    return sealpipe::bench::SyscallServeMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == sealpipe::bench::kSyscallSendFlag)
    return sealpipe::bench::SyscallSendMain(argc, argv);

  // Defaults that keep `make bench` to about a minute and make the ratios comparable: each
  // figure is the median of nine repetitions, and repetitions of different benchmarks are run
  // in random order, so that a slow patch of the machine does not land on one side of a ratio.
  // Flags given on the command line come later and win.
  std::vector<char*> arguments{argv[0]};
  std::string defaults[] = {"--benchmark_enable_random_interleaving=true",
                            "--benchmark_repetitions=9", "--benchmark_min_time=0.15",
                            "--benchmark_display_aggregates_only=true"};
  for (std::string& flag : defaults) arguments.push_back(flag.data());
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  const OwnOptions own = TakeOwnOptions(&arguments);
  int argument_count = static_cast<int>(arguments.size());
  benchmark::Initialize(&argument_count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(argument_count, arguments.data())) return 1;

  const int table_descriptor = dup(STDOUT_FILENO);
  const int null_descriptor = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (table_descriptor < 0 || null_descriptor < 0 || dup2(null_descriptor, STDOUT_FILENO) < 0) {
    std::perror("sealpipe_bench: cannot set aside standard output");
    return 1;
  }
  close(null_descriptor);
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  DescriptorBuffer table_buffer(table_descriptor);
  std::ostream table(&table_buffer);

  RaiseDescriptorLimit();
  std::string why;
  if (!sealpipe::bench::StartBenchServers(&why)) {
    std::cerr << "sealpipe_bench: " << why << "\n";
    sealpipe::bench::RemoveScratchDirectory();
    return 1;
  }
  sealpipe::bench::RegisterEndToEndBenchmarks();
  sealpipe::bench::RegisterCodecBenchmarks();
  sealpipe::bench::RegisterHeldConnectionsBenchmark();

  const auto options = isatty(table_descriptor) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                : benchmark::ConsoleReporter::OO_Tabular;
  SummaryReporter reporter(options);
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&std::cerr);
  table << "(the library's console lines go to /dev/null through a fully buffered stdout)\n";
  benchmark::RunSpecifiedBenchmarks(&reporter);
  table << "\n";
  PrintTableSummary(reporter, table);
  table.flush();
  if (own.rounds > 0) {
    table << "(interleaved: " << own.rounds << " alternating rounds of "
          << bench::RoundsOptions().round_length.count() << " ms a side, median ratio)\n";
    PrintInterleavedSummary(own.rounds, table);
    table.flush();
  }
  if (own.idle_pressure) {
    PrintIdlePressure(table);
    table.flush();
  }
  if (own.large_messages) {
    PrintLargeMessages(own.rounds > 0 ? own.rounds : 5, table);
    table.flush();
  }
  benchmark::Shutdown();
  sealpipe::bench::RemoveScratchDirectory();
  return reporter.any_failed() ? 1 : 0;
}
