// Uses the installed header and library from C++: a server, the exported class and the plain
// functions, in one process.
#include <sealpipe.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> commands_received{0};
std::atomic<bool> text_matched{false};

void OnMessage(uint8_t type, int32_t value, const char* text) {
  if (type == 6 && value == 12) {
    text_matched.store(std::strcmp(text, "from the consumer") == 0);
    commands_received.fetch_add(1);
  }
}

}  // namespace

int main() {
  const std::string pipe = "\\\\.\\pipe\\sealpipe-consumer-" + std::to_string(getpid());
  if (!StartIpcServer(pipe.c_str(), OnMessage)) {
    std::printf("consumer_cpp: StartIpcServer failed\n");
    return 1;
  }
  IPC::IPCContextMenusClient client(std::wstring(pipe.begin(), pipe.end()));
  IPC::IPCContextMenusClient copy(client);
  copy = client;
  // StartIpcServer returns once the pipe is served, so the first command arrives; the loop
  // only waits for the callback, and its limit guards against a hang.
  for (int attempt = 0; attempt < 3000 && commands_received.load() == 0; ++attempt) {
    copy.ContextMenusCommand(12, L"from the consumer");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool ok = commands_received.load() > 0 && text_matched.load();
  std::printf("consumer_cpp: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
