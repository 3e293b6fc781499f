// sealpipe_bench_windows: the library on Win32 named pipes beside the least a named-pipe server
// can do, 16 client threads each, in alternating rounds; prints the median ratio of the
// rounds. Google Benchmark is not built for mingw-w64, hence a plain main. Run under Wine by
// scripts/bench-windows.sh (`make bench-windows`).
//
// Both sides see the same clients: open the pipe (waiting while every instance is busy), write
// one message, read until the server's disconnect ends the pipe, close. The library's client is
// IPCClientSend; the raw client does those Win32 calls itself. The rounds are the Linux
// benchmark's (interleaved_rounds.h). The raw server is a few threads,
// each reusing one pipe instance: connect, read the message, disconnect. No sealing, no codec,
// no console lines, no flush.
//
// The library prints console lines per connection. They stay on, but go to NUL: standard
// output is pointed there and fully buffered, and the figures go to a copy of the original.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interleaved_rounds.h"
#include "sealpipe.h"

namespace {

constexpr int kClients = 16;
constexpr int kDefaultRounds = 5;
constexpr int kDefaultRawServerThreads = 16;
constexpr auto kRoundLength = std::chrono::milliseconds(500);
constexpr uint8_t kSendType = 7;
constexpr uint32_t kSendValue = 42;
constexpr size_t kTextSize = 100;
constexpr DWORD kBusyWaitMs = 10000;
constexpr DWORD kRawBufferSize = 64 * 1024;
constexpr DWORD kPipeBufferSize = 4096;

std::atomic<uint64_t> library_deliveries{0};
std::atomic<uint64_t> library_failed_checks{0};
std::atomic<uint64_t> raw_deliveries{0};
// The size of the last message the raw server read whole: a library message sent to it tells
// the raw clients how long theirs must be.
std::atomic<uint64_t> raw_last_size{0};

void CountDelivery(uint8_t, int32_t value, const char*) {
  if (value == -1) library_failed_checks.fetch_add(1);
  library_deliveries.fetch_add(1);
}

uint64_t LibraryDeliveries() { return library_deliveries.load(); }
uint64_t RawDeliveries() { return raw_deliveries.load(); }

uint64_t DeclaredSize(const uint8_t* bytes) {
  return static_cast<uint64_t>(bytes[0]) | (static_cast<uint64_t>(bytes[1]) << 8) |
         (static_cast<uint64_t>(bytes[2]) << 16) | (static_cast<uint64_t>(bytes[3]) << 24);
}

// One raw server thread: a single instance, used again after every client.
void ServeRaw(std::wstring name) {
  HANDLE instance = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
  if (instance == INVALID_HANDLE_VALUE) return;
  std::vector<uint8_t> buffer(kRawBufferSize);
  for (;;) {
    // A client that opened before this call makes it fail with ERROR_PIPE_CONNECTED, and one
    // that has already written and closed with ERROR_NO_DATA; its bytes are readable in both.
    if (!ConnectNamedPipe(instance, nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
        DisconnectNamedPipe(instance);
        continue;
      }
    }
    uint8_t size_field[4] = {};
    uint64_t received = 0;
    uint64_t declared = UINT64_MAX;
    while (received < declared) {
      DWORD count = 0;
      const BOOL read = ReadFile(instance, buffer.data(), kRawBufferSize, &count, nullptr);
      if (!read && GetLastError() != ERROR_MORE_DATA) break;
      for (DWORD i = 0; i < count && received + i < 4; ++i) size_field[received + i] = buffer[i];
      received += count;
      if (declared == UINT64_MAX && received >= 4) declared = DeclaredSize(size_field);
      if (read && count == 0) break;
    }
    if (received >= declared && declared != UINT64_MAX) {
      raw_last_size = declared;
      raw_deliveries.fetch_add(1);
    }
    DisconnectNamedPipe(instance);
  }
}

// The client side of one raw exchange, as the library's client does it.
bool RawSend(const std::wstring& name, const std::vector<uint8_t>& message) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY) return false;
    if (!WaitNamedPipeW(name.c_str(), kBusyWaitMs)) return false;
  }
  bool ok = true;
  DWORD written = 0;
  while (ok && written < message.size()) {
    DWORD step = 0;
    ok = WriteFile(pipe, message.data() + written, static_cast<DWORD>(message.size() - written),
                   &step, nullptr) != 0;
    written += step;
  }
  // No reply comes: the read ends when the server disconnects.
  uint8_t byte = 0;
  DWORD count = 0;
  while (ok && ReadFile(pipe, &byte, 1, &count, nullptr)) {
  }
  CloseHandle(pipe);
  return ok;
}

std::string BenchText(size_t size) {
  static const char kWords[] = "sealed messages between the processes of one product ";
  std::string text;
  while (text.size() < size) text.push_back(kWords[text.size() % (sizeof(kWords) - 1)]);
  return text;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = kDefaultRounds;
  int raw_threads = kDefaultRawServerThreads;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--raw-threads=", 14) == 0) raw_threads = std::atoi(argv[i] + 14);
  }
  if (rounds < 1 || raw_threads < 1) {
    std::fprintf(stderr, "usage: sealpipe_bench_windows [--rounds=N] [--raw-threads=N]\n");
    return 2;
  }

  const int figures_descriptor = _dup(_fileno(stdout));
  FILE* figures = figures_descriptor < 0 ? nullptr : _fdopen(figures_descriptor, "w");
  if (figures == nullptr || std::freopen("NUL", "w", stdout) == nullptr) {
    std::fprintf(stderr, "sealpipe_bench_windows: cannot set aside standard output\n");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

  const std::string process = std::to_string(GetCurrentProcessId());
  const std::string library_name = "\\\\.\\pipe\\sealpipe-wbench-" + process;
  const std::string raw_name_ansi = "\\\\.\\pipe\\sealpipe-wbench-raw-" + process;
  const std::wstring raw_name(raw_name_ansi.begin(), raw_name_ansi.end());
  const std::string text = BenchText(kTextSize);

  if (!StartIpcServer(library_name.c_str(), CountDelivery)) {
    std::fprintf(stderr, "sealpipe_bench_windows: StartIpcServer failed\n");
    return 1;
  }
  const bool library_ready = WaitUntil(
      [&] {
        ReleaseIPC(IPCClientSend(library_name.c_str(), kSendType, kSendValue, "warm-up"));
        return LibraryDeliveries() > 0;
      },
      std::chrono::milliseconds(10000));
  for (int i = 0; i < raw_threads; ++i) std::thread(ServeRaw, raw_name).detach();
  // One library message to the raw server gives the raw clients the library's wire size.
  const bool raw_ready = WaitUntil(
      [&] {
        ReleaseIPC(IPCClientSend(raw_name_ansi.c_str(), kSendType, kSendValue, text.c_str()));
        return RawDeliveries() > 0;
      },
      std::chrono::milliseconds(10000));
  if (!library_ready || !raw_ready || library_failed_checks.load() != 0) {
    std::fprintf(stderr, "sealpipe_bench_windows: a first message was not delivered (%s)\n",
                 library_ready ? "raw server" : "library server");
    return 1;
  }
  const std::vector<uint8_t> raw_message = [] {
    std::vector<uint8_t> message(raw_last_size.load(), 0x5A);
    const uint32_t total = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(total >> (8 * i));
    return message;
  }();

  sealpipe::bench::Contender library{
      "library",
      [&] {
        ReleaseIPC(IPCClientSend(library_name.c_str(), kSendType, kSendValue, text.c_str()));
        return true;
      },
      &LibraryDeliveries};
  sealpipe::bench::Contender raw{"raw", [&] { return RawSend(raw_name, raw_message); },
                                 &RawDeliveries};
  sealpipe::bench::RoundsOptions options;
  options.rounds = rounds;
  options.clients = kClients;
  options.round_length = kRoundLength;
  const sealpipe::bench::Comparison comparison =
      sealpipe::bench::CompareInRounds(library, raw, options);

  std::fprintf(figures,
               "(%d alternating rounds of %lld ms a side, %d clients, raw server %d threads, "
               "message %zu bytes; library console lines to NUL)\n",
               rounds, static_cast<long long>(kRoundLength.count()), kClients, raw_threads,
               raw_message.size());
  if (comparison.problem.empty()) {
    std::fprintf(figures, "wine ratio e2e_16clients library/raw = %.2f", comparison.ratio);
  } else {
    std::fprintf(figures, "wine ratio e2e_16clients library/raw = n/a (%s)",
                 comparison.problem.c_str());
  }
  std::fprintf(figures, "   [%.2f vs %.2f msgs/s, median of rounds]\n", comparison.first_per_second,
               comparison.second_per_second);
  std::fflush(figures);
  // The server threads never end; leave without waiting for them.
  std::fflush(stdout);
  std::_Exit(comparison.problem.empty() ? 0 : 1);
}
