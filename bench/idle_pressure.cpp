#include "idle_pressure.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sealpipe.h"
#include "spawned_self.h"

namespace sealpipe::bench {
namespace {

constexpr unsigned int kCommand = 23;
constexpr size_t kTextSize = 100;
// The holder stops opening once the server has taken nothing new for this long: its queue of
// waiting clients is full and whatever it accepted it keeps.
constexpr auto kNoProgressLimit = std::chrono::seconds(2);
constexpr auto kHoldSetupLimit = std::chrono::seconds(20);
constexpr auto kSenderExitLimit = std::chrono::seconds(30);

int OpenIdleConnection(const sockaddr_un& address) {
  const int peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (peer < 0) return -1;
  // A Unix socket connects at once or not at all (EAGAIN while the listener's queue is full).
  if (connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(peer);
    return -1;
  }
  return peer;
}

// The holder's connections, polled for the server closing them; the last entry is stdin.
class IdleConnections {
 public:
  IdleConnections(const sockaddr_un& address, size_t wanted) : address_(address), wanted_(wanted) {}

  // Opens connections until `wanted` are held or none can be opened. Returns how many opened.
  size_t TopUp() {
    size_t opened = 0;
    while (connections_.size() < wanted_) {
      const int peer = OpenIdleConnection(address_);
      if (peer < 0) break;
      connections_.push_back(pollfd{peer, POLLIN, 0});
      ++opened;
    }
    opened_ += opened;
    return opened;
  }

  // Waits up to `timeout_ms` for the server to close some, and drops those. False when stdin
  // has ended (or failed): time to go.
  bool DropClosed(int timeout_ms) {
    connections_.push_back(pollfd{STDIN_FILENO, POLLIN, 0});
    const int ready = poll(connections_.data(), connections_.size(), timeout_ms);
    const bool input_ended = connections_.back().revents != 0;
    connections_.pop_back();
    if (ready <= 0) return !input_ended;
    size_t kept = 0;
    for (const pollfd& entry : connections_) {
      if (entry.revents != 0) {
        close(entry.fd);
      } else {
        connections_[kept++] = entry;
      }
    }
    connections_.resize(kept);
    return !input_ended;
  }

  size_t held() const { return connections_.size(); }
  uint64_t opened() const { return opened_; }

 private:
  sockaddr_un address_;
  size_t wanted_;
  std::vector<pollfd> connections_;
  uint64_t opened_ = 0;
};

// Lowers or raises the soft descriptor limit to `soft` (never above the hard limit). Returns
// the soft limit in force afterwards.
uint64_t SetSoftDescriptorLimit(uint64_t soft) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = soft < limit.rlim_max ? soft : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

uint64_t SoftDescriptorLimit() {
  rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

// The holding process, as this process sees it.
class Holder {
 public:
  bool Start(const std::string& path, int count, std::string* why) {
    return child_.Start({kHoldIdleFlag, path, std::to_string(count)}, STDOUT_FILENO, false, why);
  }

  // The number after `word` on the holder's next line; -1 when the line is not that.
  long ReadFigure(const char* word, std::chrono::seconds limit) {
    const std::string line = child_.ReadLine(limit);
    const size_t length = std::strlen(word);
    if (line.compare(0, length, word) != 0 || line.size() <= length || line[length] != ' ')
      return -1;
    return std::atol(line.c_str() + length + 1);
  }

  // Ends the holder by ending its stdin; it closes everything and reports how many it opened.
  // Killed if it does not go within a few seconds.
  long Stop() {
    if (stopped_) return -1;
    stopped_ = true;
    child_.EndInput();
    const long opened = ReadFigure("opened", std::chrono::seconds(5));
    child_.Stop();
    return opened;
  }

 private:
  SpawnedSelf child_;
  bool stopped_ = false;
};

// The legitimate side: threads sending commands until all are sent or time is up. Owned
// jointly with the threads, so that a thread still stuck in a send after the run has given up
// on it can be left behind safely.
struct Senders {
  std::atomic<int> next{0};
  std::atomic<int> running{0};
  std::atomic<bool> give_up{false};
  int messages = 0;
  std::wstring pipe_path;
  std::wstring text;
};

void SendCommands(std::shared_ptr<Senders> senders) {
  IPC::IPCContextMenusClient client(senders->pipe_path);
  while (!senders->give_up.load() && senders->next.fetch_add(1) < senders->messages) {
    client.ContextMenusCommand(kCommand, senders->text);
  }
  senders->running.fetch_sub(1);
}

}  // namespace

int HoldIdleConnectionsMain(int argc, char** argv) {
  if (argc != 4) return 2;
  const size_t wanted = static_cast<size_t>(std::atol(argv[3]));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[2]) >= sizeof(address.sun_path)) return 2;
  std::strcpy(address.sun_path, argv[2]);
  SetSoftDescriptorLimit(wanted + 64);

  IdleConnections connections(address, wanted);
  const auto setup_deadline = std::chrono::steady_clock::now() + kHoldSetupLimit;
  auto last_progress = std::chrono::steady_clock::now();
  bool keep_going = true;
  while (keep_going && connections.held() < wanted) {
    if (connections.TopUp() > 0) last_progress = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress > kNoProgressLimit || now > setup_deadline) break;
    keep_going = connections.DropClosed(1);
  }
  std::printf("held %zu\n", connections.held());
  std::fflush(stdout);
  while (keep_going) {
    connections.TopUp();
    keep_going = connections.DropClosed(10);
  }
  std::printf("opened %llu\n", static_cast<unsigned long long>(connections.opened()));
  std::fflush(stdout);
  return 0;
}

IdlePressureResult RunIdlePressure(const IdlePressureOptions& options) {
  IdlePressureResult result;
  const std::string& path = LibrarySocketPath();
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    result.problem = "no library socket at " + path;
    return result;
  }

  const uint64_t original_limit = SoftDescriptorLimit();
  result.descriptor_limit = SetSoftDescriptorLimit(options.server_descriptor_limit);

  Holder holder;
  if (!holder.Start(path, options.idle_connections, &result.problem)) {
    SetSoftDescriptorLimit(original_limit);
    return result;
  }
  result.held = static_cast<int>(holder.ReadFigure("held", std::chrono::seconds(30)));
  if (result.held < 0) {
    result.problem = "the holding process did not report";
    holder.Stop();
    SetSoftDescriptorLimit(original_limit);
    return result;
  }

  auto senders = std::make_shared<Senders>();
  senders->messages = options.messages;
  const std::string& name = LibraryPipeName();
  senders->pipe_path.assign(name.begin(), name.end());
  const std::string text = BenchText(kTextSize);
  senders->text.assign(text.begin(), text.end());
  const uint64_t delivered_before = LibraryCommandDeliveries();
  const auto started = std::chrono::steady_clock::now();
  const auto give_up_at = started + options.give_up_after;
  for (int i = 0; i < options.sender_threads; ++i) {
    senders->running.fetch_add(1);
    try {
      std::thread(SendCommands, senders).detach();
    } catch (...) {
      senders->running.fetch_sub(1);
    }
  }
  const uint64_t wanted = static_cast<uint64_t>(options.messages);
  while (LibraryCommandDeliveries() - delivered_before < wanted &&
         std::chrono::steady_clock::now() < give_up_at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.delivered = LibraryCommandDeliveries() - delivered_before;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  senders->give_up = true;

  // Ending the holder frees the server; a sender stuck waiting for it then finishes.
  const long opened = holder.Stop();
  result.opened = opened < 0 ? 0 : static_cast<uint64_t>(opened);
  const auto exit_deadline = std::chrono::steady_clock::now() + kSenderExitLimit;
  while (senders->running.load() > 0 && std::chrono::steady_clock::now() < exit_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (senders->running.load() > 0) result.problem = "senders still blocked after the holder ended";
  SetSoftDescriptorLimit(original_limit);
  return result;
}

}  // namespace sealpipe::bench
