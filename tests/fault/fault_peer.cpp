#include "fault/fault_peer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "console/console.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/generous_wait.h"
#include "support/message_builder.h"
#include "support/pseudo_random_bytes.h"
#include "support/raw_pipe_client.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test::fault {
namespace {

constexpr int kPeerFailed = 1;
constexpr int kPeerNeverKilled = 3;

constexpr uint32_t kEndlessPieceSize = 16 * 1024;
// Slow enough that a server buffering everything it reads grows by at most a few MiB a second
// while the test gets round to the kill.
constexpr std::chrono::milliseconds kEndlessPiecePause{2};

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Fail(const char* what, uint32_t code) {
  std::printf("error %s %u\n", what, static_cast<unsigned>(code));
  std::fflush(stdout);
  return kPeerFailed;
}

// Waits for the kill. Exits on its own only after every test has long given up on it, so that a
// peer whose test died does not linger for good.
int IdleUntilKilled() {
  std::this_thread::sleep_for(4 * kGenerousWait);
  return kPeerNeverKilled;
}

std::vector<uint8_t> FirstHalf(std::vector<uint8_t> bytes) {
  bytes.resize(bytes.size() / 2);
  return bytes;
}

std::vector<uint8_t> PeerMessage() {
  return PackOwnMessage(kPeerMessageType, kPeerMessageValue, LongAsciiText(300));
}

int WritePart(const std::u16string& pipe) {
  platform::PipeHandle client;
  if (const uint32_t error = OpenWhenServed(pipe, &client)) return Fail("open", error);
  const std::vector<uint8_t> part = FirstHalf(PeerMessage());
  if (const uint32_t error = WriteInPieces(client, part)) return Fail("write", error);
  PrintLine("wrote " + std::to_string(part.size()));
  return IdleUntilKilled();
}

int WriteEndless(const std::u16string& pipe) {
  platform::PipeHandle client;
  if (const uint32_t error = OpenWhenServed(pipe, &client)) return Fail("open", error);
  std::vector<uint8_t> piece = FixedFields(0xFFFFFFF0u, kPeerMessageType, kPeerMessageValue, 64);
  const std::vector<uint8_t> filler = PseudoRandomBytes(kEndlessPieceSize - piece.size(), 7);
  piece.insert(piece.end(), filler.begin(), filler.end());
  if (const uint32_t error = WriteInPieces(client, piece)) return Fail("write", error);
  PrintLine("wrote " + std::to_string(piece.size()));
  piece = PseudoRandomBytes(kEndlessPieceSize, 8);
  const auto give_up = std::chrono::steady_clock::now() + 4 * kGenerousWait;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kEndlessPiecePause);
    if (const uint32_t error = WriteInPieces(client, piece)) return Fail("write", error);
  }
  return kPeerNeverKilled;
}

int ServeAndDie(const std::u16string& pipe, bool half_reply) {
  platform::PipeHandle instance;
  if (const uint32_t error = platform::CreatePipeInstance(pipe, &instance)) {
    return Fail("create", error);
  }
  PrintLine("ready");
  const uint32_t connected = platform::ConnectPipeInstance(instance);
  if (connected != platform::kErrorSuccess && connected != platform::kErrorPipeConnected &&
      connected != platform::kErrorNoData) {
    return Fail("connect", connected);
  }
  std::vector<uint8_t> request;
  uint8_t buffer[4096];
  while (request.size() < 4 || request.size() < Uint32LeAt(request, 0)) {
    uint32_t delivered = 0;
    const uint32_t error = platform::ReadPipe(instance, buffer, sizeof(buffer), &delivered);
    if (error != platform::kErrorSuccess && error != platform::kErrorMoreData) {
      return Fail("read", error);
    }
    request.insert(request.end(), buffer, buffer + delivered);
  }
  if (half_reply) {
    const std::vector<uint8_t> reply = FirstHalf(PackOwnMessage(9, 1, u"never finished"));
    if (const uint32_t error = WriteInPieces(instance, reply)) return Fail("reply", error);
  }
  PrintLine("read " + std::to_string(request.size()));
  return IdleUntilKilled();
}

std::mutex delivered_lines;

// The library's lines and these interleave on stdout; these are whole lines of their own.
void ReportDelivery(uint8_t type, int32_t value, const char* text) {
  std::lock_guard<std::mutex> guard(delivered_lines);
  std::printf("delivered %u %d %zu\n", static_cast<unsigned>(type), static_cast<int>(value),
              std::strlen(text));
  std::fflush(stdout);
}

#if !defined(_WIN32)
bool SetDescriptorLimit(rlim_t limit) {
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) return false;
  current.rlim_cur = limit == RLIM_INFINITY ? current.rlim_max : limit;
  return setrlimit(RLIMIT_NOFILE, &current) == 0;
}
#endif

// A server of the library's own under a descriptor limit (Linux; 0 keeps the limit), that
// reports every delivery.
int ServeCounting(const std::string& pipe, const std::string& limit) {
#if !defined(_WIN32)
  if (limit != "0" && !SetDescriptorLimit(static_cast<rlim_t>(std::stoul(limit)))) {
    return Fail("rlimit", 0);
  }
#else
  (void)limit;
#endif
  if (!StartIpcServer(pipe.c_str(), ReportDelivery)) return Fail("start", 0);
  PrintLine("ready");
  return IdleUntilKilled();
}

// A server of sealpipe's own interface whose handler says which message it took, then holds on
// to it, so that every handler is taken and later senders queue up until the test kills it.
void ReportThenDwell(void*, uint8_t, int32_t value, const char*, size_t) {
  {
    std::lock_guard<std::mutex> guard(delivered_lines);
    std::printf("handling %d\n", static_cast<int>(value));
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

int ServeOwnSlowly(const std::string& pipe) {
  sealpipe_server* server = nullptr;
  if (const uint32_t error = sealpipe_server_start(pipe.c_str(), ReportThenDwell, nullptr, &server))
    return Fail("start", error);
  PrintLine("ready");
  return IdleUntilKilled();
}

// A server that prints `count` console lines of its own and then ends the process with exit(0),
// while the server still runs and whatever its writer holds is still queued.
int PrintAndExit(const std::string& pipe, const std::string& count) {
  if (!StartIpcServer(pipe.c_str(), ReportDelivery)) return Fail("start", 0);
  const unsigned long lines = std::stoul(count);
  for (unsigned long line = 0; line < lines; ++line) {
    ConsolePrint("console line %lu of a server whose output nobody reads\n", line);
  }
  std::exit(0);
}

// A peer that holds many connections lifts its own descriptor limit as far as it may.
void LiftDescriptorLimit() {
#if !defined(_WIN32)
  SetDescriptorLimit(RLIM_INFINITY);
#endif
}

// Opens up to `count` connections and never writes on them; prints how many it holds.
int HoldIdle(const std::u16string& pipe, const std::string& count) {
  LiftDescriptorLimit();
  const size_t wanted = std::stoul(count);
  std::vector<platform::PipeHandle> held;
  held.reserve(wanted);
  size_t refused = 0;
  while (held.size() < wanted && refused < wanted) {
    platform::PipeHandle client;
    if (platform::OpenPipe(pipe, &client) == platform::kErrorSuccess) {
      held.push_back(std::move(client));
    } else {
      ++refused;
    }
  }
  PrintLine("holding " + std::to_string(held.size()));
  return IdleUntilKilled();
}

// Keeps up to `count` connections open and never writes on them; every one the server ends is
// opened again at once, as a flood from one process of the account would. Runs until killed.
int FloodIdle(const std::u16string& pipe, const std::string& count) {
  LiftDescriptorLimit();
  const size_t wanted = std::stoul(count);
  std::vector<platform::PipeHandle> held;
  held.reserve(wanted);
  bool announced = false;
  for (;;) {
    while (held.size() < wanted) {
      platform::PipeHandle client;
      if (platform::OpenPipe(pipe, &client) != platform::kErrorSuccess) break;
      held.push_back(std::move(client));
    }
    if (!announced) {
      PrintLine("flooding " + std::to_string(held.size()));
      announced = true;
    }
    // Forget the ones the server ended; their places are taken again on the next pass.
    for (size_t index = 0; index < held.size();) {
      uint8_t byte = 0;
      uint32_t read = 0;
      const uint32_t error = platform::ReadPipe(held[index], &byte, 1, &read, 0);
      if (error == platform::kErrorTimeout) {
        ++index;
        continue;
      }
      held[index] = std::move(held.back());
      held.pop_back();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int RunFaultPeer(const std::vector<std::string>& arguments) {
  if (arguments.size() == 3 && arguments[0] == "serve-counting") {
    return ServeCounting(arguments[1], arguments[2]);
  }
  if (arguments.size() == 3 && arguments[0] == "flood-idle") {
    return FloodIdle(Ascii16(arguments[1]), arguments[2]);
  }
  if (arguments.size() == 3 && arguments[0] == "print-and-exit") {
    return PrintAndExit(arguments[1], arguments[2]);
  }
  if (arguments.size() == 3 && arguments[0] == "hold-idle") {
    return HoldIdle(Ascii16(arguments[1]), arguments[2]);
  }
  if (arguments.size() != 2) return Fail("usage", static_cast<uint32_t>(arguments.size()));
  const std::string& mode = arguments[0];
  const std::u16string pipe = Ascii16(arguments[1]);
  if (mode == "write-part") return WritePart(pipe);
  if (mode == "write-endless") return WriteEndless(pipe);
  if (mode == "serve-silent") return ServeAndDie(pipe, false);
  if (mode == "serve-half") return ServeAndDie(pipe, true);
  if (mode == "serve-own-slowly") return ServeOwnSlowly(arguments[1]);
  return Fail("mode", 0);
}

}  // namespace sealpipe::test::fault
