// Ratios that hold on a shared, noisy machine: the two sides of each ratio run in alternating
// rounds of equal length, a round of one right beside a round of the other, and the figure is
// the median over the rounds of each round's own ratio. A slow patch of the machine then
// lands on both sides of one round's ratio instead of on one side of the whole figure.
#ifndef SEALPIPE_BENCH_INTERLEAVED_ROUNDS_H_
#define SEALPIPE_BENCH_INTERLEAVED_ROUNDS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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

Comparison CompareInRounds(const Contender& first, const Contender& second,
                           const RoundsOptions& options);

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_INTERLEAVED_ROUNDS_H_
