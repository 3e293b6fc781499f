// What a server process holds while many of the largest valid messages arrive at once. The
// server is this same binary, started again with kServeLargeFlag, so that its peak resident
// memory (VmHWM) is its own: a compatible server whose callback holds every message until all
// have arrived, so that every one of them is in the server's hands at the same moment. This
// process sends them, one connection each, all written from one prepared wire message.
#ifndef SEALPIPE_BENCH_LARGE_MESSAGES_H_
#define SEALPIPE_BENCH_LARGE_MESSAGES_H_

#include <cstddef>
#include <string>

namespace sealpipe::bench {

constexpr char kServeLargeFlag[] = "--serve-large-messages";

// The serving process: argv is {program, kServeLargeFlag, pipe name, count}. Prints "ready" on
// descriptor 3 once it serves, then, when its standard input ends, "delivered N failed M".
int ServeLargeMessagesMain(int argc, char** argv);

struct LargeMessagesResult {
  size_t senders = 0;
  size_t delivered = 0;
  size_t failed_checks = 0;
  size_t wire_bytes = 0;     // of each message
  double peak_rss_mb = 0.0;  // the server process's VmHWM
  double idle_rss_mb = 0.0;  // its VmRSS once serving, before the first message
  std::string problem;       // empty when the run took place
};

LargeMessagesResult RunLargeMessages(size_t senders);

// The largest text of BenchText whose message the message limit still takes.
size_t LargestValidTextSize();

// One sender sending messages of the largest valid size, one after another, to the library
// server of this process, end to end (IPCClientSend: the text converted and sealed, the pipe,
// the server's open and conversion, the callback), in `rounds` rounds.
struct LargeThroughputResult {
  size_t wire_bytes = 0;             // of each message
  double ns_per_wire_byte = 0.0;     // the median over the rounds
  double messages_per_second = 0.0;  // the median over the rounds
  std::string problem;               // empty when every message was delivered
};

LargeThroughputResult MeasureLargeThroughput(int rounds);

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_LARGE_MESSAGES_H_
