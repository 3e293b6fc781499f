// sealpipe_bench_windows: the library on Win32 named pipes beside the least a named-pipe server
// can do, in alternating rounds; prints the median ratio of the rounds. Google Benchmark is not
// built for mingw-w64, hence a plain main. Run under Wine by scripts/bench-windows.sh
// (`make bench-windows`).
//
// All sides see the same clients: open the pipe (waiting while every instance is busy), write
// one message, read until the server's disconnect ends the pipe, close. The library's client is
// IPCClientSend; the raw clients do those Win32 calls themselves. The rounds are the Linux
// benchmark's (interleaved_rounds.h). A raw server is a few threads, each reusing one pipe
// instance: connect, read the message, disconnect. No codec, no console lines, no flush.
//
// `raw` seals nothing. `raw_dpapi` is the same loop making the DPAPI calls of the library's
// wire done naively: the sender seals its credential and its payload (CryptProtectData twice),
// the server opens both (CryptUnprotectData twice) and checks the credential. The compatible
// server answers nothing, so there is no answer to seal. That is what the library does per
// message without its kept credential and its cache of verified blobs; with them (the default)
// it seals and opens only the payload, two calls a message.
//
// The library prints console lines per connection. They stay on, but go to NUL: standard
// output is pointed there and fully buffered, and the figures go to a copy of the original.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <dpapi.h>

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

#include "codec/credential.h"
#include "codec/message.h"
#include "interleaved_rounds.h"
#include "sealpipe.h"

namespace {

constexpr int kClients = 16;
constexpr int kDefaultRounds = 5;
constexpr int kDefaultRawServerThreads = 16;
// One client at a time: a few instances spare it waiting for the last one's disconnect.
constexpr int kDpapiServerThreads = 4;
constexpr auto kRoundLength = std::chrono::milliseconds(500);
constexpr uint8_t kSendType = 7;
constexpr uint32_t kSendValue = 42;
constexpr size_t kTextSize = 100;
constexpr DWORD kBusyWaitMs = 10000;
constexpr DWORD kRawBufferSize = 64 * 1024;
constexpr DWORD kPipeBufferSize = 4096;

std::atomic<uint64_t> library_deliveries{0};
std::atomic<uint64_t> library_failed_checks{0};
// A raw server: its pipe, whether it opens and checks what it reads, and what it took in.
struct RawServer {
  std::wstring name;
  bool dpapi = false;
  std::atomic<uint64_t> deliveries{0};
  // The size of the last message read whole: a library message sent to the plain server tells
  // its clients how long theirs must be.
  std::atomic<uint64_t> last_size{0};
};

RawServer plain_server;
RawServer dpapi_server;

void CountDelivery(uint8_t, int32_t value, const char*) {
  if (value == -1) library_failed_checks.fetch_add(1);
  library_deliveries.fetch_add(1);
}

uint64_t LibraryDeliveries() { return library_deliveries.load(); }
uint64_t RawDeliveries() { return plain_server.deliveries.load(); }
uint64_t DpapiDeliveries() { return dpapi_server.deliveries.load(); }

std::u16string Credential() { return std::u16string(sealpipe::BuiltInCredential()); }

// CryptProtectData or CryptUnprotectData of `size` bytes, as the library calls them (user
// scope, no entropy, description or prompt), into `out`. False when the call fails.
bool Dpapi(bool protect, const void* data, size_t size, std::vector<uint8_t>* out) {
  DATA_BLOB input{static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
  DATA_BLOB output{0, nullptr};
  const BOOL done =
      protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)
              : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output);
  if (!done) return false;
  out->assign(output.pbData, output.pbData + output.cbData);
  if (!protect) SecureZeroMemory(output.pbData, output.cbData);
  LocalFree(output.pbData);
  return true;
}

void AppendUint32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The library's wire message with both parts sealed now: total length, type, value, credential
// length, sealed credential, sealed payload. Empty when a seal fails.
std::vector<uint8_t> DpapiMessage(const std::u16string& credential, const std::u16string& text) {
  std::vector<uint8_t> token;
  std::vector<uint8_t> payload;
  if (!Dpapi(true, credential.data(), credential.size() * 2, &token) ||
      !Dpapi(true, text.data(), text.size() * 2, &payload)) {
    return {};
  }
  std::vector<uint8_t> message;
  AppendUint32(&message, static_cast<uint32_t>(13 + token.size() + payload.size()));
  message.push_back(kSendType);
  AppendUint32(&message, kSendValue);
  AppendUint32(&message, static_cast<uint32_t>(token.size()));
  message.insert(message.end(), token.begin(), token.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// The server's check of a whole message: its credential opens to ours and its payload opens.
bool DpapiCheck(const std::vector<uint8_t>& message, const std::u16string& credential) {
  if (message.size() < 13 || sealpipe::ReadUint32Le(message.data()) != message.size()) return false;
  const uint32_t token_length = sealpipe::ReadUint32Le(message.data() + 9);
  if (token_length > message.size() - 13) return false;
  std::vector<uint8_t> opened;
  if (!Dpapi(false, message.data() + 13, token_length, &opened) ||
      opened.size() != credential.size() * 2 ||
      std::memcmp(opened.data(), credential.data(), opened.size()) != 0) {
    return false;
  }
  const size_t payload_offset = 13 + size_t{token_length};
  return payload_offset == message.size() ||
         Dpapi(false, message.data() + payload_offset, message.size() - payload_offset, &opened);
}

uint64_t DeclaredSize(const uint8_t* bytes) {
  return static_cast<uint64_t>(bytes[0]) | (static_cast<uint64_t>(bytes[1]) << 8) |
         (static_cast<uint64_t>(bytes[2]) << 16) | (static_cast<uint64_t>(bytes[3]) << 24);
}

// One raw server thread: a single instance, used again after every client.
void ServeRaw(RawServer* server) {
  const std::u16string credential = Credential();
  std::vector<uint8_t> whole;
  HANDLE instance = CreateNamedPipeW(
      server->name.c_str(), PIPE_ACCESS_DUPLEX,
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
    whole.clear();
    uint64_t received = 0;
    uint64_t declared = UINT64_MAX;
    while (received < declared) {
      DWORD count = 0;
      const BOOL read = ReadFile(instance, buffer.data(), kRawBufferSize, &count, nullptr);
      if (!read && GetLastError() != ERROR_MORE_DATA) break;
      for (DWORD i = 0; i < count && received + i < 4; ++i) size_field[received + i] = buffer[i];
      received += count;
      if (server->dpapi) whole.insert(whole.end(), buffer.data(), buffer.data() + count);
      if (declared == UINT64_MAX && received >= 4) declared = DeclaredSize(size_field);
      if (read && count == 0) break;
    }
    if (received >= declared && declared != UINT64_MAX &&
        (!server->dpapi || DpapiCheck(whole, credential))) {
      server->last_size = declared;
      server->deliveries.fetch_add(1);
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

// "NAME = X   [A vs B msgs/s ...]", or "NAME = n/a (what went wrong)".
void PrintRatio(FILE* out, const char* name, const sealpipe::bench::Comparison& comparison) {
  if (comparison.problem.empty()) {
    std::fprintf(out, "%s = %.2f", name, comparison.ratio);
  } else {
    std::fprintf(out, "%s = n/a (%s)", name, comparison.problem.c_str());
  }
  std::fprintf(out, "   [%.2f vs %.2f msgs/s, median of rounds]\n", comparison.first_per_second,
               comparison.second_per_second);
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
  const std::string dpapi_name_ansi = "\\\\.\\pipe\\sealpipe-wbench-dpapi-" + process;
  plain_server.name.assign(raw_name_ansi.begin(), raw_name_ansi.end());
  dpapi_server.name.assign(dpapi_name_ansi.begin(), dpapi_name_ansi.end());
  dpapi_server.dpapi = true;
  const std::string text = BenchText(kTextSize);
  const std::u16string credential = Credential();
  const std::u16string text16(text.begin(), text.end());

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
  for (int i = 0; i < raw_threads; ++i) std::thread(ServeRaw, &plain_server).detach();
  for (int i = 0; i < kDpapiServerThreads; ++i) std::thread(ServeRaw, &dpapi_server).detach();
  // One library message to the raw server gives the raw clients the library's wire size, and
  // one to the DPAPI server shows that it takes the library's own messages.
  const bool raw_ready = WaitUntil(
      [&] {
        ReleaseIPC(IPCClientSend(raw_name_ansi.c_str(), kSendType, kSendValue, text.c_str()));
        return RawDeliveries() > 0;
      },
      std::chrono::milliseconds(10000));
  const bool dpapi_ready = WaitUntil(
      [&] {
        ReleaseIPC(IPCClientSend(dpapi_name_ansi.c_str(), kSendType, kSendValue, text.c_str()));
        return DpapiDeliveries() > 0;
      },
      std::chrono::milliseconds(10000));
  if (!library_ready || !raw_ready || !dpapi_ready || library_failed_checks.load() != 0) {
    std::fprintf(stderr, "sealpipe_bench_windows: a first message was not delivered (%s)\n",
                 !library_ready ? "library server"
                 : !raw_ready   ? "raw server"
                                : "dpapi server");
    return 1;
  }
  const std::vector<uint8_t> raw_message = [] {
    std::vector<uint8_t> message(plain_server.last_size.load(), 0x5A);
    const uint32_t total = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(total >> (8 * i));
    return message;
  }();

  namespace bench = sealpipe::bench;
  const bench::Contender library{
      "library",
      [&] {
        ReleaseIPC(IPCClientSend(library_name.c_str(), kSendType, kSendValue, text.c_str()));
        return true;
      },
      &LibraryDeliveries};
  const bench::Contender raw{"raw", [&] { return RawSend(plain_server.name, raw_message); },
                             &RawDeliveries};
  const bench::Contender raw_dpapi{"raw_dpapi",
                                   [&] {
                                     const std::vector<uint8_t> message =
                                         DpapiMessage(credential, text16);
                                     return !message.empty() && RawSend(dpapi_server.name, message);
                                   },
                                   &DpapiDeliveries};
  bench::RoundsOptions one_client;
  one_client.rounds = rounds;
  one_client.clients = 1;
  one_client.round_length = kRoundLength;
  enum { kLibrary, kRaw, kRawDpapi };
  const bench::RoundsOfMany one({library, raw, raw_dpapi}, one_client);
  bench::RoundsOptions sixteen_clients = one_client;
  sixteen_clients.clients = kClients;
  const bench::Comparison sixteen = bench::CompareInRounds(library, raw, sixteen_clients);

  std::fprintf(figures,
               "(%d alternating rounds of %lld ms a side; raw server %d threads, raw_dpapi %d; "
               "message %zu bytes; library console lines to NUL)\n",
               rounds, static_cast<long long>(kRoundLength.count()), raw_threads,
               kDpapiServerThreads, raw_message.size());
  const bench::Comparison dpapi_1 = one.Compare(kLibrary, kRawDpapi);
  PrintRatio(figures, "wine ratio e2e_1client library/raw_dpapi", dpapi_1);
  PrintRatio(figures, "wine ratio e2e_1client library/raw", one.Compare(kLibrary, kRaw));
  PrintRatio(figures, "wine ratio e2e_16clients library/raw", sixteen);
  std::fflush(figures);
  // The server threads never end; leave without waiting for them.
  std::fflush(stdout);
  std::_Exit(dpapi_1.problem.empty() && sixteen.problem.empty() ? 0 : 1);
}
