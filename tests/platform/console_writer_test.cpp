// The console's writer under load: lines of many threads, through the bounded queue, to a
// stdout that can stall or to the host's log function.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "support/drained_stdout.h"
#include "support/poll_until.h"
#include "support/run_together.h"
#include "support/text_lines.h"

namespace sealpipe {
namespace {

constexpr int kThreads = 6;
constexpr int kLinesEach = 4000;
constexpr unsigned kDrainMs = 60000;
constexpr char kDropNote[] = "console lines were dropped while standard output was not read";

// The host's log function of the test: every line it is given, and the threads that gave them.
// A closed gate holds its first call until the test opens it, as a log that stalls would.
struct LogRecord {
  std::mutex mutex;
  std::condition_variable opened;
  bool gate_open = true;
  std::string text;
  std::vector<std::thread::id> callers;

  static void Log(void* context, const char* line) {
    auto* self = static_cast<LogRecord*>(context);
    std::unique_lock<std::mutex> guard(self->mutex);
    self->opened.wait(guard, [self] { return self->gate_open; });
    self->text += line;
    self->text += '\n';
    self->callers.push_back(std::this_thread::get_id());
  }

  void Open() {
    std::lock_guard<std::mutex> guard(mutex);
    gate_open = true;
    opened.notify_all();
  }
};

// Every one of the `printed` lines came through in its thread's order, or is among the
// `dropped`: nothing is lost unseen, repeated, reordered or cut into another line. The notes on
// dropped lines in `text` add up to `said`.
void ExpectEveryLineInOrderOrCounted(const std::string& text, unsigned long long dropped,
                                     unsigned long long said,
                                     size_t printed = static_cast<size_t>(kThreads) * kLinesEach) {
  std::map<int, int> last;
  size_t seen = 0;
  unsigned long long noted = 0;
  for (const std::string& line : test::CompleteLines(text)) {
    const size_t note = line.find(kDropNote);
    if (note != std::string::npos) {
      const size_t digits = line.find(' ') + 1;
      noted += std::stoull(line.substr(digits, note - digits));
      continue;
    }
    std::istringstream fields(line);
    std::string word;
    int thread = -1;
    int number = -1;
    std::string rest;
    fields >> word >> thread >> number;
    ASSERT_TRUE(word == "line" && fields && !(fields >> rest)) << "not a whole line: " << line;
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    const auto previous = last.find(thread);
    if (previous != last.end()) {
      ASSERT_GT(number, previous->second) << "thread " << thread << " out of order";
    }
    last[thread] = number;
    ++seen;
  }
  EXPECT_EQ(seen + dropped, printed);
  EXPECT_EQ(noted, said);
}

TEST(ConsoleWriter, LinesOfManyThreadsKeepTheirOrderAndNoneIsLostUnseen) {
  struct Case {
    const char* what;
    bool to_log;
    bool log_stalls;  // until every line is printed: the queue fills and drops
  };
  const Case cases[] = {
      {"to stdout", false, false},
      {"to the log function", true, false},
      {"to a log function that stalls", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::DrainedStdout stdout_pipe;
    ASSERT_TRUE(stdout_pipe.ok());
    // A pipe is what makes a server start the writer; without one every line would be written
    // in place and the queue never used.
    ASSERT_TRUE(platform::StandardOutputCanStall());
    LogRecord record;
    record.gate_open = !c.log_stalls;
    if (c.to_log) SetLogFunction(&LogRecord::Log, &record);
    const unsigned long long dropped_before = DroppedConsoleLines();

    AcquireConsoleWriter();
    std::vector<std::thread::id> printers(kThreads);
    test::RunTogether(kThreads, [&printers](int thread) {
      printers[static_cast<size_t>(thread)] = std::this_thread::get_id();
      for (int line = 0; line < kLinesEach; ++line) ConsolePrint("line %d %d\n", thread, line);
    });
    record.Open();
    FlushConsole(kDrainMs);
    // Written while the writer still runs, not only when it stops: every line woke it or was
    // taken with one that did.
    std::string logged_before_release;
    {
      std::lock_guard<std::mutex> guard(record.mutex);
      logged_before_release = record.text;
    }
    ReleaseConsoleWriter();
    if (c.to_log) SetLogFunction(nullptr, nullptr);
    const std::string printed = stdout_pipe.Stop();
    const unsigned long long dropped = DroppedConsoleLines() - dropped_before;

    if (c.log_stalls) {
      // Printers never wait for the log: beyond the batch the writer is stuck in and a full
      // queue behind it, every line was dropped.
      constexpr unsigned long long kPrinted =
          static_cast<unsigned long long>(kThreads) * kLinesEach;
      static_assert(kPrinted > 2 * kQueuedConsoleLinesLimit, "the queue must overflow");
      EXPECT_GE(dropped, kPrinted - 2 * kQueuedConsoleLinesLimit);
    }
    if (c.to_log) {
      EXPECT_EQ(printed, "");
      // Queued lines reach the log function on the writer's thread, not the printers'.
      for (const std::thread::id caller : record.callers) {
        ASSERT_EQ(std::count(printers.begin(), printers.end(), caller), 0);
      }
      EXPECT_TRUE(logged_before_release == record.text)
          << test::CompleteLines(logged_before_release).size()
          << " lines logged before the release, " << test::CompleteLines(record.text).size()
          << " in all";
      ExpectEveryLineInOrderOrCounted(record.text, dropped, dropped);
    } else {
      ExpectEveryLineInOrderOrCounted(printed, dropped, dropped);
    }
  }
}

// A writer stuck on a stdout that did not move is given up on when its server stops. When the
// stream moves again, it finishes its write and must leave the lines of a later writer alone:
// two writers taking turns would mix their batches up. The lines it never got to are counted.
TEST(ConsoleWriter, AWriterGivenUpOnLeavesTheNextOneAlone) {
  constexpr int kFillerLines = 300;
  constexpr int kBursts = 50;
  constexpr int kLinesPerBurst = 100;
  test::DrainedStdout stdout_pipe(false);
  ASSERT_TRUE(stdout_pipe.ok());
  ASSERT_TRUE(platform::StandardOutputCanStall());
  const unsigned long long dropped_before = DroppedConsoleLines();

  // More than any pipe holds unread: the writer blocks in its write, and the stop gives up on
  // it after its bounded wait. The second half is printed once the writer has begun writing,
  // so that most of it is still queued then.
  AcquireConsoleWriter();
  const std::string filler(1000, 'f');
  for (int line = 0; line < kFillerLines; ++line) {
    if (line == kFillerLines / 2) {
      ASSERT_TRUE(test::PollUntil([&] { return stdout_pipe.Unread() > 0; }));
    }
    ConsolePrint("filler %d %s\n", line, filler.c_str());
  }
  ReleaseConsoleWriter();

  LogRecord record;
  SetLogFunction(&LogRecord::Log, &record);
  AcquireConsoleWriter();
  stdout_pipe.StartDraining();
  // In bursts, each written before the next: every burst is a wake-up either writer could take.
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int line = 0; line < kLinesPerBurst; ++line) {
      ConsolePrint("line 0 %d\n", burst * kLinesPerBurst + line);
    }
    FlushConsole(kDrainMs);
  }
  ReleaseConsoleWriter();
  SetLogFunction(nullptr, nullptr);
  const std::string printed = stdout_pipe.Stop();
  const unsigned long long dropped = DroppedConsoleLines() - dropped_before;

  EXPECT_EQ(std::set<std::thread::id>(record.callers.begin(), record.callers.end()).size(), 1u);
  size_t filler_lines = 0;
  for (const std::string& line : test::CompleteLines(printed)) {
    if (line.compare(0, 7, "filler ") == 0) ++filler_lines;
  }
  // The filler the stuck writer never took is dropped and counted.
  EXPECT_EQ(filler_lines + dropped, static_cast<size_t>(kFillerLines));
  // The lines after it all came, in order, and its drops were said with them.
  ExpectEveryLineInOrderOrCounted(record.text, 0, dropped, kBursts * kLinesPerBurst);
}

// Prints one line both ways: through the console, and with snprintf for what it should be. The
// formats are the table's own literals, passed on, so the warning about a format that is not a
// literal says nothing here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... Arguments>
std::string PrintBothWays(const char* format, Arguments... arguments) {
  ConsolePrint(format, arguments...);
  char expected[256];
  const int length = std::snprintf(expected, sizeof(expected), format, arguments...);
  return std::string(expected, static_cast<size_t>(length)) + "\n";
}
#pragma GCC diagnostic pop

// The console makes the lines it can itself (bare %s, %d, %u, %%) and hands the rest to
// vsnprintf; either way a line reads as printf would have made it.
TEST(ConsoleFormat, EveryLineReadsAsPrintfWouldMakeIt) {
  LogRecord record;
  SetLogFunction(&LogRecord::Log, &record);
  const char* const no_text = nullptr;
  // One line after another: the operands of a + are made in no set order.
  std::string expected = PrintBothWays("a fixed line");
  expected += PrintBothWays("%s", "a text made before");
  expected += PrintBothWays("%s", no_text);
  expected += PrintBothWays("GLE=%d", 0);
  expected += PrintBothWays("GLE=%d.", -2147483647 - 1);
  expected += PrintBothWays("%u", 4294967295u);
  expected += PrintBothWays("InstanceThread exiting. ThreadID=%u\n%s", 12345u, "next wait");
  expected += PrintBothWays("100%% of %d and %s%s", 7, "", "end");
  expected += PrintBothWays("%d%u%s", -1, 1u, "x");
  expected += PrintBothWays("width %5d and %-3s|", 42, "ab");
  expected += PrintBothWays("hex %x %lu", 255u, 7ul);
  expected += PrintBothWays("%s then %c", "text", 'c');
  SetLogFunction(nullptr, nullptr);
  EXPECT_EQ(record.text, expected);
}

}  // namespace
}  // namespace sealpipe
