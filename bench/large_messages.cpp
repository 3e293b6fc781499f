#include "large_messages.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "state/settings.h"

extern char** environ;

namespace sealpipe::bench {
namespace {

constexpr int kReportDescriptor = 3;
// How long the callback holds the messages that have arrived while it waits for the rest.
constexpr auto kHoldLimit = std::chrono::seconds(30);
constexpr auto kStartLimit = std::chrono::seconds(10);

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

void HoldUntilAllArrived(uint8_t, int32_t value, const char*) {
  Arrivals& arrivals = ServerArrivals();
  std::unique_lock<std::mutex> guard(arrivals.lock);
  ++arrivals.arrived;
  if (value == -1) ++arrivals.failed;
  arrivals.changed.notify_all();
  arrivals.changed.wait_for(guard, kHoldLimit,
                            [&arrivals] { return arrivals.arrived >= arrivals.expected; });
}

// The serving process as this process sees it: its standard input, whose end tells it to go,
// and the lines it reports.
class LargeServer {
 public:
  ~LargeServer() { Stop(); }

  bool Start(const std::string& pipe_name, size_t count, std::string* why) {
    int control[2];
    int report[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
      *why = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportDescriptor);
    // The server's console lines are not this benchmark's business.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "/proc/self/exe";
    std::string flag = kServeLargeFlag;
    std::string name = pipe_name;
    std::string count_text = std::to_string(count);
    char* arguments[] = {program.data(), flag.data(), name.data(), count_text.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(control[0]);
    close(report[1]);
    control_ = control[1];
    report_ = report[0];
    if (spawned != 0) {
      pid_ = -1;
      *why = std::string("cannot start the serving process: ") + std::strerror(spawned);
      return false;
    }
    return true;
  }

  // The server's next report line, without its line end; empty when none came in time.
  std::string ReadLine(std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{report_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
      char c = 0;
      if (read(report_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // Ends its standard input and returns its last report.
  std::string Finish() {
    if (control_ >= 0) close(control_);
    control_ = -1;
    return ReadLine(std::chrono::seconds(10));
  }

  pid_t pid() const { return pid_; }

  void Stop() {
    Finish();
    if (pid_ > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (report_ >= 0) close(report_);
    report_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
};

// The largest text of BenchText whose message the limit still takes: each further character
// adds two bytes to the wire.
std::vector<uint8_t> LargestValidMessage() {
  const size_t fixed = LibraryWireSize(BenchText(1)) - 2;
  const size_t characters = (kMaxMessageBytes - fixed) / 2;
  return PrepareMessage(7, 42, AnsiToWide(BenchText(characters)));
}

// Writes the message and waits for the server to close, which it does after the callback.
bool SendOnce(const std::u16string& name, const std::vector<uint8_t>& message) {
  Pipe_ContextMenus::NamedPipesClient client(name);
  if (!client.Connect()) return false;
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

int ServeLargeMessagesMain(int argc, char** argv) {
  if (argc != 4) return 2;
  ServerArrivals().expected = static_cast<size_t>(std::atol(argv[3]));
  if (!StartIpcServer(argv[2], HoldUntilAllArrived)) return 1;
  const std::string name = argv[2];
  const std::u16string name16(name.begin(), name.end());
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (platform::WaitForPipe(name16, 100) != platform::kErrorSuccess) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
  }
  dprintf(kReportDescriptor, "ready\n");
  char ignored[64];
  while (read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
  Arrivals& arrivals = ServerArrivals();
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
  LargeServer server;
  if (!server.Start(name, senders, &result.problem)) return result;
  if (server.ReadLine(kStartLimit) != "ready") {
    result.problem = "the serving process did not start";
    return result;
  }
  result.idle_rss_mb = static_cast<double>(ResidentKibOf(server.pid())) / 1024.0;

  std::mutex lock;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> threads;
  std::vector<char> sent(senders, 0);
  for (size_t i = 0; i < senders; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> guard(lock);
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
  result.peak_rss_mb = static_cast<double>(PeakResidentKibOf(server.pid())) / 1024.0;

  const std::string last = server.Finish();
  unsigned long delivered = 0;
  unsigned long failed = 0;
  if (std::sscanf(last.c_str(), "delivered %lu failed %lu", &delivered, &failed) != 2) {
    result.problem = "the serving process did not report its deliveries";
  }
  result.delivered = delivered;
  result.failed_checks = failed;
  size_t sends_ok = 0;
  for (char one : sent) sends_ok += static_cast<size_t>(one);
  if (result.problem.empty() && (sends_ok != senders || delivered != senders || failed != 0)) {
    result.problem = std::to_string(sends_ok) + " sends completed";
  }
  return result;
}

}  // namespace sealpipe::bench
