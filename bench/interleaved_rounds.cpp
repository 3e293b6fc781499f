#include "interleaved_rounds.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace sealpipe::bench {
namespace {

struct RoundResult {
  double per_second = 0.0;
  uint64_t sent = 0;
  uint64_t delivered = 0;
  uint64_t failed = 0;
};

// Fire-and-forget exchanges may still be on their way when the round's clients return.
constexpr auto kDeliveryGrace = std::chrono::seconds(2);

RoundResult RunRound(const Contender& contender, const RoundsOptions& options) {
  const uint64_t delivered_before = contender.deliveries();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> clients;
  clients.reserve(static_cast<size_t>(options.clients));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back([&] {
      uint64_t own_sent = 0;
      uint64_t own_failed = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (contender.exchange()) {
          ++own_sent;
        } else {
          ++own_failed;
        }
      }
      sent += own_sent;
      failed += own_failed;
    });
  }
  std::this_thread::sleep_until(started + options.round_length);
  stop = true;
  for (std::thread& client : clients) client.join();
  const auto finished = std::chrono::steady_clock::now();

  RoundResult result;
  result.sent = sent.load();
  result.failed = failed.load();
  const auto grace_deadline = finished + kDeliveryGrace;
  while (contender.deliveries() - delivered_before < result.sent &&
         std::chrono::steady_clock::now() < grace_deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  result.delivered = contender.deliveries() - delivered_before;
  const double seconds = std::chrono::duration<double>(finished - started).count();
  result.per_second = static_cast<double>(std::min(result.sent, result.delivered)) / seconds;
  return result;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Appends what went wrong in `result` to `problem`.
void NoteProblem(const Contender& contender, const RoundResult& result, std::string* problem) {
  if (result.failed == 0 && result.delivered == result.sent && result.sent != 0) return;
  if (!problem->empty()) *problem += "; ";
  *problem += contender.name + " delivered " + std::to_string(result.delivered) + " of " +
              std::to_string(result.sent) + " sent, " + std::to_string(result.failed) +
              " exchanges failed";
}

}  // namespace

Comparison CompareInRounds(const Contender& first, const Contender& second,
                           const RoundsOptions& options) {
  std::vector<double> ratios;
  std::vector<double> first_rates;
  std::vector<double> second_rates;
  Comparison comparison;
  for (int round = 0; round < options.rounds; ++round) {
    // Alternating which side goes first keeps a steady drift (a cache warming, a neighbour
    // starting up) from always favouring the same side.
    RoundResult first_result;
    RoundResult second_result;
    if (round % 2 == 0) {
      first_result = RunRound(first, options);
      second_result = RunRound(second, options);
    } else {
      second_result = RunRound(second, options);
      first_result = RunRound(first, options);
    }
    NoteProblem(first, first_result, &comparison.problem);
    NoteProblem(second, second_result, &comparison.problem);
    first_rates.push_back(first_result.per_second);
    second_rates.push_back(second_result.per_second);
    if (second_result.per_second > 0.0)
      ratios.push_back(first_result.per_second / second_result.per_second);
  }
  comparison.ratio = Median(ratios);
  comparison.first_per_second = Median(first_rates);
  comparison.second_per_second = Median(second_rates);
  return comparison;
}

}  // namespace sealpipe::bench
