#include "syscall_driver.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <thread>

#include "bench_support.h"
#include "epoll_transport.h"
#include "raw_transport.h"
#include "sealed_exchange.h"
#include "sealpipe.h"

namespace sealpipe::bench {
namespace {

constexpr uint8_t kType = 7;
constexpr uint32_t kValue = 42;
constexpr auto kServeLimit = std::chrono::minutes(5);

// The handlers count what passed and wake the main thread only once the count is reached, so
// that waiting costs no system calls per message.
struct Tally {
  std::atomic<long> passed{0};
  long wanted = 0;
  std::mutex lock;
  std::condition_variable reached;
};

Tally& Counted() {
  static Tally tally;
  return tally;
}

void Count(int32_t value) {
  if (value == -1) return;
  Tally& tally = Counted();
  if (tally.passed.fetch_add(1) + 1 != tally.wanted) return;
  std::lock_guard<std::mutex> guard(tally.lock);
  tally.reached.notify_all();
}

void CountCompat(uint8_t, int32_t value, const char*) { Count(value); }
void CountOwn(void*, uint8_t, int32_t value, const char*, size_t) { Count(value); }

enum class Interface { kOwn, kCompat, kLimit, kSealedLimit, kProtocolLimit };

bool IsLimit(Interface interface) {
  return interface == Interface::kLimit || interface == Interface::kSealedLimit ||
         interface == Interface::kProtocolLimit;
}

// What a sealed limit's exchange carries: the protocol limit's checks and no answer, or the
// sealed limit's answer.
ExchangeShape ShapeOf(Interface interface) {
  return interface == Interface::kProtocolLimit ? kProtocolShape : ExchangeShape{};
}

// Set by kCpuFlag: the role says, as it leaves, how much CPU it took a message.
bool report_cpu = false;

// The arguments both sides take; false when they are not what the usage says.
bool ReadArguments(int argc, char** argv, Interface* interface, std::string* name, long* count) {
  if (argc == 6 && std::string(argv[5]) == kCpuFlag) {
    report_cpu = true;
  } else if (argc != 5) {
    return false;
  }
  const std::string named = argv[2];
  if (named == "own") {
    *interface = Interface::kOwn;
  } else if (named == "compat") {
    *interface = Interface::kCompat;
  } else if (named == "limit") {
    *interface = Interface::kLimit;
  } else if (named == "sealed") {
    *interface = Interface::kSealedLimit;
  } else if (named == "protocol") {
    *interface = Interface::kProtocolLimit;
  } else {
    return false;
  }
  *name = argv[3];
  *count = std::atol(argv[4]);
  return *count >= 0;
}

// On stderr: the CPU of the whole process (every thread, user and system, its start included)
// divided by its messages.
void ReportCpu(long count) {
  rusage usage{};
  if (!report_cpu || count <= 0 || getrusage(RUSAGE_SELF, &usage) != 0) return;
  const double microseconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::fprintf(stderr, "cpu_us_per_message %.2f\n", microseconds / static_cast<double>(count));
}

// The limits' servers have no handler to count with; their count is looked at now and then,
// which costs a few system calls in all, not per message.
int ServeLimit(const std::string& path, long count, Interface interface) {
  std::string why;
  SealedReceiver* receiver = nullptr;
  if (interface != Interface::kLimit) {
    receiver = new SealedReceiver(SealingWork::kAsLibrary, ShapeOf(interface));
  }
  const int server = StartEpollServer(path, 1, receiver, &why);
  if (server < 0) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const auto give_up = std::chrono::steady_clock::now() + kServeLimit;
  while (EpollDeliveries(server) < static_cast<uint64_t>(count)) {
    if (std::chrono::steady_clock::now() > give_up) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReportCpu(count);
  std::_Exit(0);
}

}  // namespace

int SyscallServeMain(int argc, char** argv) {
  Interface interface = Interface::kOwn;
  std::string name;
  long count = 0;
  if (!ReadArguments(argc, argv, &interface, &name, &count)) return 2;
  if (IsLimit(interface)) return ServeLimit(name, count, interface);
  const bool own = interface == Interface::kOwn;
  Tally& tally = Counted();
  tally.wanted = count;
  sealpipe_server* server = nullptr;
  const bool started = own ? sealpipe_server_start(name.c_str(), CountOwn, nullptr, &server) == 0
                           : StartIpcServer(name.c_str(), CountCompat);
  if (!started) return 1;
  {
    std::unique_lock<std::mutex> guard(tally.lock);
    if (!tally.reached.wait_for(guard, kServeLimit,
                                [&tally] { return tally.passed.load() >= tally.wanted; })) {
      return 1;
    }
  }
  // The compatible server has no stop: leave with its threads still waiting for clients. Its
  // console lines are part of what it does; they go to whatever stdout is.
  if (server != nullptr) sealpipe_server_stop(server);
  std::fflush(stdout);
  ReportCpu(count);
  std::_Exit(0);
}

int SyscallSendMain(int argc, char** argv) {
  Interface interface = Interface::kOwn;
  std::string name;
  long count = 0;
  if (!ReadArguments(argc, argv, &interface, &name, &count)) return 2;
  const std::string text = BenchText(kBenchTextSize);
  SealedSender sealed(SealingWork::kAsLibrary, kBenchTextSize, ShapeOf(interface));
  // The limit sends as many bytes as the library's message of the same text.
  const std::vector<uint8_t> unsealed = RawMessage(LibraryWireSize(text));
  for (long i = 0; i < count; ++i) {
    if (interface == Interface::kLimit) {
      if (!RawSend(name, unsealed)) return 1;
    } else if (interface == Interface::kSealedLimit || interface == Interface::kProtocolLimit) {
      if (!sealed.Send(name)) return 1;
    } else if (interface == Interface::kOwn) {
      if (sealpipe_send(name.c_str(), kType, kValue, text.data(), text.size(), 10000, nullptr) !=
          0) {
        return 1;
      }
    } else {
      ReleaseIPC(IPCClientSend(name.c_str(), kType, kValue, text.c_str()));
    }
  }
  ReportCpu(count);
  return 0;
}

}  // namespace sealpipe::bench
