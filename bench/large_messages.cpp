/*
 * Measures the library with messages of the largest size it accepts, in two ways. RunLargeMessages
 * starts this binary again as a server whose callback holds each message until all have arrived,
 * releases the senders together, and reads that process's memory from outside. The two processes
 * keep step through a "ready" line, the end of the server's standard input, and a final line of
 * counts. MeasureLargeThroughput instead sends to the library server in this process, one client
 * at a time, and turns the median rate into time per byte.
 */
#include "large_messages.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "codec/text_conversion.h"
#include "interleaved_rounds.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "spawned_self.h"
#include "state/settings.h"

namespace sealpipe::bench {
namespace {

// The serving process writes its report lines here rather than to standard output, so other output
// cannot mix with them.
constexpr int kReportDescriptor = 3;
// How long the callback holds the messages that have arrived while it waits for the rest.
constexpr auto kHoldLimit = std::chrono::seconds(30);
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kReportLimit = std::chrono::seconds(10);

struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  size_t expected = 0;
  size_t arrived = 0;
  size_t failed = 0;
};

Arrivals& ServerArrivals() {
  static Arrivals arrivals;
  return arrivals;
}

// Blocks each handler until the expected count is reached, so that the messages are in memory at
// the same time. With three expected, the first two callbacks wait and the third wakes them.
// Waiting releases the lock, which lets the later callbacks in; after kHoldLimit a callback
// returns even if some never came.
void HoldUntilAllArrived(uint8_t, int32_t value, const char*) {
  Arrivals& arrivals = ServerArrivals();
  std::unique_lock<std::mutex> guard(arrivals.lock);
  ++arrivals.arrived;
  // The senders put 42 in their messages, so -1 cannot be a value that arrived intact.
  if (value == -1) ++arrivals.failed;
  arrivals.changed.notify_all();
  arrivals.changed.wait_for(guard, kHoldLimit,
                            [&arrivals] { return arrivals.arrived >= arrivals.expected; });
}

std::vector<uint8_t> LargestValidMessage() {
  return PrepareMessage(7, 42, AnsiToWide(BenchText(LargestValidTextSize())));
}

// Writes the message and waits for the server to close, which it does after the callback.
bool SendOnce(const std::u16string& name, const std::vector<uint8_t>& message) {
  Pipe_ContextMenus::NamedPipesClient client(name);
  if (!client.Connect()) return false;
  // One deadline of 60 s covers both the write and the wait for the close. It has to exceed
  // kHoldLimit, since the callback may keep the connection open that long.
  const Deadline deadline =
      Deadline::After(static_cast<uint32_t>(2 * std::chrono::milliseconds(kHoldLimit).count()));
  bool sent = WriteWholeMessage(client.pipe(), message, deadline) == platform::kErrorSuccess;
  std::vector<uint8_t> reply;
  const uint32_t read = sent ? ReadReply(client.pipe(), deadline, &reply) : platform::kErrorSuccess;
  // The compatible server never answers: its close after the callback is the end.
  sent = sent && (read == platform::kErrorSuccess || ServerClosed(read));
  client.pipe().Close();
  return sent;
}

}  // namespace

// Derives the size from a one-character message: its wire size less that character's two bytes is
// the fixed part. If the fixed part were 100 and the limit 1001, the result would be 450, the odd
// byte being left unused.
size_t LargestValidTextSize() {
  // Each further character adds two bytes to the wire.
  const size_t fixed = LibraryWireSize(BenchText(1)) - 2;
  return (kMaxMessageBytes - fixed) / 2;
}

int ServeLargeMessagesMain(int argc, char** argv) {
  if (argc != 4) return 2;
  // Set before the server starts, because callbacks compare against it as soon as a message
  // arrives.
  ServerArrivals().expected = static_cast<size_t>(std::atol(argv[3]));
  if (!StartIpcServer(argv[2], HoldUntilAllArrived)) return 1;
  const std::string name = argv[2];
  const std::u16string name16(name.begin(), name.end());
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // "ready" must not be reported before clients can connect, or the first senders could fail.
  while (platform::WaitForPipe(name16, 100) != platform::kErrorSuccess) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
  }
  dprintf(kReportDescriptor, "ready\n");
  char ignored[64];
  // Blocks until the parent ends this process's input; bytes that arrive before that are ignored.
  while (read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
  Arrivals& arrivals = ServerArrivals();
  // Handler threads may still be inside the callback, so the counts are read under its lock.
  std::lock_guard<std::mutex> guard(arrivals.lock);
  dprintf(kReportDescriptor, "delivered %zu failed %zu\n", arrivals.arrived, arrivals.failed);
  return 0;
}

LargeMessagesResult RunLargeMessages(size_t senders) {
  LargeMessagesResult result;
  result.senders = senders;
  const std::vector<uint8_t> message = LargestValidMessage();
  result.wire_bytes = message.size();
  if (message.empty() || message.size() > kMaxMessageBytes) {
    result.problem = "no message of the largest valid size could be prepared";
    return result;
  }
  const std::string name = LibraryPipeName() + "-large";
  const std::u16string name16(name.begin(), name.end());
  SpawnedSelf server;
  if (!server.Start({kServeLargeFlag, name, std::to_string(senders)}, kReportDescriptor, true,
                    &result.problem)) {
    return result;
  }
  if (server.ReadLine(kStartLimit) != "ready") {
    result.problem = "the serving process did not start";
    return result;
  }
  // Read before a sender exists, as the baseline for the peak.
  result.idle_rss_mb = static_cast<double>(ResidentKibOf(server.pid())) / 1024.0;

  std::mutex lock;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> threads;
  // Chars rather than bools: vector<bool> packs its elements into shared words, which the threads
  // could not write at once without a race.
  std::vector<char> sent(senders, 0);
  for (size_t i = 0; i < senders; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> guard(lock);
        // The flag, not the notification alone, opens the gate: a thread that gets here after
        // notify_all sees it set and goes straight on.
        go.wait(guard, [&] { return started; });
      }
      sent[i] = SendOnce(name16, message) ? 1 : 0;
    });
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    started = true;
  }
  go.notify_all();
  for (std::thread& thread : threads) thread.join();
  // Read before the server's input is ended, while the process still exists to be asked. The peak
  // outlasts the moment it was reached, so reading it after the joins loses nothing.
  result.peak_rss_mb = static_cast<double>(PeakResidentKibOf(server.pid())) / 1024.0;

  server.EndInput();
  const std::string last = server.ReadLine(kReportLimit);
  unsigned long delivered = 0;
  unsigned long failed = 0;
  // A missing or malformed line leaves this short of two fields.
  if (std::sscanf(last.c_str(), "delivered %lu failed %lu", &delivered, &failed) != 2) {
    result.problem = "the serving process did not report its deliveries";
  }
  result.delivered = delivered;
  result.failed_checks = failed;
  size_t sends_ok = 0;
  for (char one : sent) sends_ok += static_cast<size_t>(one);
  // An earlier problem is kept, since it explains the bad counts better than they do.
  if (result.problem.empty() && (sends_ok != senders || delivered != senders || failed != 0)) {
    result.problem = std::to_string(sends_ok) + " sends completed";
  }
  return result;
}

LargeThroughputResult MeasureLargeThroughput(int rounds) {
  LargeThroughputResult result;
  // Shared so that copies of the exchange function use one text instead of each duplicating it.
  const auto text = std::make_shared<const std::string>(BenchText(LargestValidTextSize()));
  result.wire_bytes = LibraryWireSize(*text);
  if (result.wire_bytes == 0 || result.wire_bytes > kMaxMessageBytes) {
    result.problem = "no message of the largest valid size could be prepared";
    return result;
  }
  const Contender library{
      "library",
      [text] {
        // The result is released without being examined and the exchange reports true, so a lost
        // message shows up as deliveries falling short of sends, not as a failed exchange.
        ReleaseIPC(IPCClientSend(LibraryPipeName().c_str(), 7, 42, text->c_str()));
        return true;
      },
      &LibraryDeliveries};
  RoundsOptions options;
  options.rounds = rounds;
  options.clients = 1;
  // A message takes tens of milliseconds: a longer round keeps a few of them in each.
  options.round_length = std::chrono::milliseconds(600);
  const RoundsOfMany measured({library}, options);
  result.problem = measured.Problem(0);
  result.messages_per_second = measured.MedianPerSecond(0);
  // With an odd count of rounds the median rate is the median round's, and so is the time per
  // byte it turns into.
  if (result.messages_per_second > 0.0) {
    // For example, 50 messages per second of 2,000,000 bytes is 100,000,000 bytes per second, or
    // 10 ns per byte.
    result.ns_per_wire_byte =
        1e9 / (result.messages_per_second * static_cast<double>(result.wire_bytes));
  }
  return result;
}

}  // namespace sealpipe::bench
