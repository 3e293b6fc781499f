/*
 * Runs contenders in short timed rounds and reduces their rates to medians and per-round ratios.
 * Constructing RoundsOfMany does all the measuring: it takes the contenders in a rotating order
 * and files each rate under its contender and round. Compare and MedianPerSecond then just read
 * those stored rates, so they can be called repeatedly without running anything again. Rounds must
 * not overlap, because deliveries are counted as the growth of a running total.
 */
#include "interleaved_rounds.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace sealpipe::bench {
namespace {

// `sent` counts exchanges that returned true and `failed` those that returned false; `delivered`
// is how far the server's own counter moved during the round and its grace period.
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
      // Relaxed order is enough: the flag only ends the loop, and the joins make the totals
      // visible to the caller.
      while (!stop.load(std::memory_order_relaxed)) {
        if (contender.exchange()) {
          ++own_sent;
        } else {
          ++own_failed;
        }
      }
      // Added once per thread, so that the clients do not contend for a shared counter between
      // exchanges.
      sent += own_sent;
      failed += own_failed;
    });
  }
  std::this_thread::sleep_until(started + options.round_length);
  stop = true;
  for (std::thread& client : clients) client.join();
  // Taken after the joins, so exchanges still running at the stop count in the time as well as in
  // the totals.
  const auto finished = std::chrono::steady_clock::now();

  RoundResult result;
  result.sent = sent.load();
  result.failed = failed.load();
  const auto grace_deadline = finished + kDeliveryGrace;
  // Ends as soon as the counts match. The wait is not part of the measured time.
  while (contender.deliveries() - delivered_before < result.sent &&
         std::chrono::steady_clock::now() < grace_deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  result.delivered = contender.deliveries() - delivered_before;
  const double seconds = std::chrono::duration<double>(finished - started).count();
  // The smaller count is used, so undelivered sends earn nothing: 600 sent and 570 delivered in
  // 0.3 s gives 1900 per second.
  result.per_second = static_cast<double>(std::min(result.sent, result.delivered)) / seconds;
  return result;
}

// Takes a copy because it sorts. An even count averages the middle two: {10, 1, 3, 2} gives 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// What went wrong in `result`, or nothing.
std::string ProblemOf(const Contender& contender, const RoundResult& result) {
  // A round that sent nothing is a problem too, although its counts agree.
  if (result.failed == 0 && result.delivered == result.sent && result.sent != 0) return {};
  return contender.name + " delivered " + std::to_string(result.delivered) + " of " +
         std::to_string(result.sent) + " sent, " + std::to_string(result.failed) +
         " exchanges failed";
}

void AppendProblem(const std::string& more, std::string* problem) {
  if (more.empty()) return;
  if (!problem->empty()) *problem += "; ";
  *problem += more;
}

}  // namespace

RoundsOfMany::RoundsOfMany(std::vector<Contender> contenders, const RoundsOptions& options)
    : contenders_(std::move(contenders)),
      rates_(contenders_.size()),
      problems_(contenders_.size()) {
  const size_t count = contenders_.size();
  for (int round = 0; round < options.rounds && count != 0; ++round) {
    // Turning the order keeps a steady drift (a cache warming, a neighbour starting up) from
    // always favouring the same side.
    for (size_t step = 0; step < count; ++step) {
      // With three contenders, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
      const size_t which = (static_cast<size_t>(round) + step) % count;
      const RoundResult result = RunRound(contenders_[which], options);
      // A problem is kept once per contender: the first round that had it says enough.
      if (problems_[which].empty()) problems_[which] = ProblemOf(contenders_[which], result);
      // Stored even for a round with a problem, so that one index means the same round for each
      // contender.
      rates_[which].push_back(result.per_second);
    }
  }
}

Comparison RoundsOfMany::Compare(size_t first, size_t second) const {
  Comparison comparison;
  std::vector<double> ratios;
  const std::vector<double>& first_rates = rates_[first];
  const std::vector<double>& second_rates = rates_[second];
  for (size_t round = 0; round < first_rates.size() && round < second_rates.size(); ++round) {
    // Rounds where the second side got nothing through have no ratio and are left out; with none
    // left the median is 0.
    if (second_rates[round] > 0.0) ratios.push_back(first_rates[round] / second_rates[round]);
  }
  // Not the ratio of the two medians: rates {100, 200, 300} against {100, 100, 300} give ratios 1,
  // 2, 1 and so 1, where the medians would give 2.
  comparison.ratio = Median(ratios);
  comparison.first_per_second = Median(first_rates);
  comparison.second_per_second = Median(second_rates);
  AppendProblem(problems_[first], &comparison.problem);
  AppendProblem(problems_[second], &comparison.problem);
  return comparison;
}

double RoundsOfMany::MedianPerSecond(size_t contender) const { return Median(rates_[contender]); }

Comparison CompareInRounds(const Contender& first, const Contender& second,
                           const RoundsOptions& options) {
  return RoundsOfMany({first, second}, options).Compare(0, 1);
}

}  // namespace sealpipe::bench
