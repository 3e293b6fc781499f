// Ratios that hold on a shared, noisy machine: the sides of each ratio run in alternating
// rounds of equal length, a round of one right beside a round of the other, and the figure is
// the median over the rounds of each round's own ratio. A slow patch of the machine then
// lands on both sides of one round's ratio instead of on one side of the whole figure.
#ifndef SEALPIPE_BENCH_INTERLEAVED_ROUNDS_H_
#define SEALPIPE_BENCH_INTERLEAVED_ROUNDS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sealpipe::bench {

// One side of a ratio: an exchange any number of client threads may run at once (true when
// it went through), and the server's count of whole messages it took in.
struct Contender {
  std::string name;
  std::function<bool()> exchange;
  uint64_t (*deliveries)();
};

struct RoundsOptions {
  int rounds = 5;
  int clients = 1;
  std::chrono::milliseconds round_length{300};
};

struct Comparison {
  // Median over the rounds of (first's messages per second) / (second's).
  double ratio = 0.0;
  // Median messages per second of each side.
  double first_per_second = 0.0;
  double second_per_second = 0.0;
  // Empty when every exchange of every round went through and was delivered; otherwise what
  // went wrong, and `ratio` means nothing.
  std::string problem;
};

// Several contenders run in the same rounds: each round runs every one of them once, in an
// order that turns by one place from round to round, so that any pair of them can be compared
// round by round.
class RoundsOfMany {
 public:
  RoundsOfMany(std::vector<Contender> contenders, const RoundsOptions& options);

  // The median of the per-round ratios of contender `first` to contender `second` (indices
  // into the constructor's list), with both sides' median rates and what went wrong with
  // either of them.
  Comparison Compare(size_t first, size_t second) const;

  // Median messages per second of one contender over the rounds.
  double MedianPerSecond(size_t contender) const;
  // What went wrong with it, empty when nothing did.
  const std::string& Problem(size_t contender) const { return problems_[contender]; }

 private:
  std::vector<Contender> contenders_;
  // rates_[contender][round]
  std::vector<std::vector<double>> rates_;
  std::vector<std::string> problems_;
};

Comparison CompareInRounds(const Contender& first, const Contender& second,
                           const RoundsOptions& options);

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_INTERLEAVED_ROUNDS_H_
