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
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.h"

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

void PrintSummary(const SummaryReporter& report, std::ostream& out) {
  auto ratio = [](const double* numerator, const double* denominator, double* result) {
    if (numerator == nullptr || denominator == nullptr || *denominator == 0.0) return false;
    *result = *numerator / *denominator;
    return true;
  };
  double value = 0.0;

  for (const char* threads : {"threads:1", "threads:16"}) {
    const double* library = report.Find("e2e/IPCClientSend", "", threads, "msgs_per_s");
    const double* raw = report.Find("e2e/raw_seqpacket", "", threads, "msgs_per_s");
    const bool known = ratio(library, raw, &value);
    out << "ratio " << (std::string(threads) == "threads:1" ? "e2e_1client" : "e2e_16clients")
        << " library/raw = " << Fixed2(known ? &value : nullptr) << "\n";
  }

  out << "codec_us pack_parse_nosealing = "
      << Fixed2(report.Find("codec/PackMessage+ParseMessage_vs_sealing", "text:100", "",
                            "nosealing_us"))
      << "\n";

  const bool scaling_known =
      ratio(report.Find("size/IPCClientSend", "text:1048576", "", "s_per_byte"),
            report.Find("size/IPCClientSend", "text:65536", "", "s_per_byte"), &value);
  out << "scaling per_byte_1MiB/per_byte_64KiB = " << Fixed2(scaling_known ? &value : nullptr)
      << "\n";

  const double* delivered = report.Find("held_connections", "connections:1000", "", "delivered");
  const double* peak = report.Find("held_connections", "connections:1000", "", "peak_rss_mb");
  char held[128];
  if (delivered != nullptr && peak != nullptr) {
    std::snprintf(held, sizeof(held), "held_connections delivered = %.0f/1000 peak_rss_mb = %.0f",
                  *delivered, *peak);
  } else {
    std::snprintf(held, sizeof(held), "held_connections delivered = n/a/1000 peak_rss_mb = n/a");
  }
  out << held << "\n";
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
  PrintSummary(reporter, table);
  table.flush();
  benchmark::Shutdown();
  sealpipe::bench::RemoveScratchDirectory();
  return reporter.any_failed() ? 1 : 0;
}
