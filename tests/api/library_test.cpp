// The library-wide functions: the log hook, error texts and the version, unloading the library,
// and the header-only C++ wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define SEALPIPE_TEST_HAS_LSAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define SEALPIPE_TEST_HAS_LSAN 1
#endif

#include "api/api_support.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "sealpipe.hpp"
#include "support/child_process.h"
#include "support/generous_wait.h"
#include "support/poll_until.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test {
namespace {

struct LogRecord {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void Log(void* context, const char* line) {
    auto* record = static_cast<LogRecord*>(context);
    std::lock_guard<std::mutex> guard(record->mutex);
    record->lines.emplace_back(line);
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(mutex);
    size_t count = 0;
    for (const std::string& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
};

TEST(LogHook, EveryLineOfEveryThreadReachesTheHookOnceAndNoneReachesStdout) {
  constexpr int kSenders = 8;
  constexpr int kMessagesEach = 40;
  StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  LogRecord log;
  sealpipe_set_log(LogRecord::Log, &log);

  HandlerRecord record;
  const std::string name = UniquePipeName("log");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&] {
      for (int message = 0; message < kMessagesEach; ++message) {
        // The compatible client prints on failure only; a name nobody serves makes it print.
        ASSERT_EQ(sealpipe_send(name.c_str(), 1, 1, "x", 1, 10000, nullptr), 0u);
      }
      char* none = IPCClientSend(UniquePipeName("unserved").c_str(), 1, 1, "x");
      EXPECT_EQ(none, nullptr);
    });
  }
  for (std::thread& sender : senders) sender.join();
  sealpipe_server_stop(server);
  sealpipe_set_log(nullptr, nullptr);

  constexpr size_t kMessages = kSenders * kMessagesEach;
  EXPECT_EQ(log.Count("Client connected, creating a processing thread."), kMessages);
  EXPECT_EQ(log.Count("InstanceThread exiting. ThreadID="), kMessages);
  EXPECT_EQ(log.Count("Could not open pipe. GLE=2"), static_cast<size_t>(kSenders));
  for (const std::string& line : log.lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  // Nothing went to stdout while the hook was set; afterwards lines go there again.
  EXPECT_EQ(capture.Text(), "");
  char* none = IPCClientSend(UniquePipeName("unserved").c_str(), 1, 1, "x");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(capture.Stop(), "Could not open pipe. GLE=2\n");
}

// A host frees its logger once sealpipe_set_log has replaced it: no call of it may come after,
// from the writer thread or from any thread printing directly.
struct RetiredLogger {
  static std::atomic<bool> retired;
  static std::atomic<int> late_calls;
  static std::atomic<int> calls;
  static void Log(void* context, const char*) {
    ++calls;
    if (retired) ++late_calls;
    // Touches the context, so that a call after the host freed it is a use after free too.
    // Atomically: the hook is called from whichever thread prints, several at once.
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
  }
};
std::atomic<bool> RetiredLogger::retired{false};
std::atomic<int> RetiredLogger::late_calls{0};
std::atomic<int> RetiredLogger::calls{0};

TEST(LogHook, NoCallOfAReplacedHookRunsOnceTheReplacementReturns) {
  HandlerRecord record;
  const std::string name = UniquePipeName("retire");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  std::atomic<bool> go_on{true};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 4; ++sender) {
    senders.emplace_back([&] {
      while (go_on) sealpipe_send(name.c_str(), 1, 1, "x", 1, 10000, nullptr);
    });
  }
  for (int round = 0; round < 20; ++round) {
    auto* context = new std::atomic<int>(0);
    const int before = RetiredLogger::calls;
    sealpipe_set_log(RetiredLogger::Log, context);
    ASSERT_TRUE(PollUntil([&] { return RetiredLogger::calls > before; }));
    sealpipe_set_log(nullptr, nullptr);
    RetiredLogger::retired = true;
    delete context;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RetiredLogger::retired = false;
  }
  go_on = false;
  for (std::thread& sender : senders) sender.join();
  sealpipe_server_stop(server);
  EXPECT_EQ(RetiredLogger::late_calls, 0);
}

// A hook that holds every handler's exit line until the test lets go, as a host's logger that
// writes to a slow sink does. It is called in place, on the pool thread that prints.
struct HeldExitLines {
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  size_t held = 0;
  static void Log(void* context, const char* line) {
    auto* self = static_cast<HeldExitLines*>(context);
    if (std::string(line).rfind("InstanceThread exiting.", 0) != 0) return;
    std::unique_lock<std::mutex> guard(self->mutex);
    ++self->held;
    // Bounded only so that a broken build cannot hang here for good.
    self->released_changed.wait_for(guard, kGenerousWait, [&] { return self->released; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
    released_changed.notify_all();
  }
};

// A thread still in the hook after its connection is not yet waiting for the next client: each
// such thread leaves the next one to another, so that a slow logger delays no sender.
TEST(LogHook, ThreadsHeldInTheHookAfterTheirConnectionsLeaveNoClientUnserved) {
  constexpr int kMessages = 4;
  HeldExitLines hook;
  sealpipe_set_log(HeldExitLines::Log, &hook);
  HandlerRecord record;
  const std::string name = UniquePipeName("heldlog");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  // One after another: each is answered before its handler prints, and so before it is held.
  // A sender gives up well before a held line would be let go on its own.
  std::vector<uint32_t> results;
  for (int message = 0; message < kMessages; ++message) {
    results.push_back(
        sealpipe_send(name.c_str(), 1, static_cast<uint32_t>(message), "x", 1, 10000, nullptr));
  }
  const bool all_held = PollUntil([&] {
    std::lock_guard<std::mutex> guard(hook.mutex);
    return hook.held == static_cast<size_t>(kMessages);
  });
  hook.Release();
  sealpipe_server_stop(server);
  sealpipe_set_log(nullptr, nullptr);
  EXPECT_EQ(results, std::vector<uint32_t>(kMessages, 0u));
  EXPECT_EQ(record.Count(), static_cast<size_t>(kMessages));
  EXPECT_TRUE(all_held);
}

TEST(ErrorText, EveryDocumentedNumberHasItsOwnTextAndOthersAreUnknown) {
  const uint32_t documented[] = {0, 2, 5, 8, 13, 87, 109, 123, 232, 233, 1460};
  std::vector<std::string> texts;
  for (const uint32_t error : documented) {
    const std::string text = sealpipe_error_text(error);
    EXPECT_NE(text, "unknown error") << error;
    for (const std::string& other : texts) EXPECT_NE(text, other) << error;
    texts.push_back(text);
  }
  EXPECT_STREQ(sealpipe_error_text(2), "no server serves this pipe name");
  EXPECT_STREQ(sealpipe_error_text(1460), "timed out");
  EXPECT_STREQ(sealpipe_error_text(3), "unknown error");
  EXPECT_STREQ(sealpipe_error_text(0xFFFFFFFF), "unknown error");
  EXPECT_EQ(std::string(sealpipe_version()), std::to_string(SEALPIPE_VERSION_MAJOR) + "." +
                                                 std::to_string(SEALPIPE_VERSION_MINOR) + "." +
                                                 std::to_string(SEALPIPE_VERSION_PATCH));
}

TEST(CppWrapper, ServerSendAndCommandReportThroughErrorCodes) {
  std::mutex mutex;
  std::vector<std::string> texts;
  const std::string name = UniquePipeName("cpp");
  std::error_code error;
  {
    sealpipe::Server server = sealpipe::Server::Start(
        name,
        [&](uint8_t type, int32_t value, std::string_view text) {
          std::lock_guard<std::mutex> guard(mutex);
          texts.push_back(std::to_string(type) + ":" + std::to_string(value) + ":" +
                          std::string(text));
        },
        error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(server);
    // Moving keeps the one server running.
    sealpipe::Server moved = std::move(server);
    EXPECT_FALSE(server);
    std::optional<std::string> reply = std::string("stale");
    EXPECT_FALSE(sealpipe::Send(name, 7, 1, std::string_view("a\0b", 3),
                                std::chrono::milliseconds(10000), &reply));
    EXPECT_FALSE(reply.has_value());
    EXPECT_FALSE(sealpipe::SendCommand(name, 4, "open", std::chrono::milliseconds(10000)));
  }
  // The server went with its object.
  const std::error_code gone = sealpipe::Send(name, 7, 2, "late", std::chrono::milliseconds(10000));
  EXPECT_EQ(gone.value(), 2);
  EXPECT_EQ(gone.category().name(), std::string("sealpipe"));
  EXPECT_EQ(gone.message(), "no server serves this pipe name");
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(texts, (std::vector<std::string>{std::string("7:1:a\0b", 7), "6:4:open"}));
}

// The shared library loaded and unloaded again and again, with a server started and stopped
// in it and with sends alone: nothing of it may run once it is unloaded.
#if defined(_WIN32)
using Library = HMODULE;
Library Load(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* Find(Library library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}
void Unload(Library library) { FreeLibrary(library); }
const char kLibraryRelativePath[] = "../src/sealpipe.dll";
#else
using Library = void*;
Library Load(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* Find(Library library, const char* name) { return dlsym(library, name); }
void Unload(Library library) { dlclose(library); }
const char kLibraryRelativePath[] = "../src/libsealpipe.so";
#endif

template <typename Function>
Function Lookup(Library library, const char* name) {
  return reinterpret_cast<Function>(Find(library, name));
}

// A handler that stops its own server through the wrapper: the handler it runs in must stay
// alive until it returns, whoever stops the server and whenever.
TEST(CppWrapper, AHandlerThatStopsItsOwnServerRunsToItsEnd) {
  for (const bool host_stops_too : {false, true}) {
    SCOPED_TRACE(host_stops_too ? "host stops too" : "handler alone");
    sealpipe::Server server;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    const std::string words = "still here after the stop";
    std::string seen;
    std::error_code error;
    const std::string name = UniquePipeName("selfcpp");
    server = sealpipe::Server::Start(
        name,
        [&, words](uint8_t, int32_t, std::string_view) {
          entered = true;
          server.Stop();
          // The lambda's own copy of `words` lives in the handler that just stopped its server.
          seen = words;
          finished = true;
        },
        error);
    ASSERT_FALSE(error) << error.message();
    std::thread host;
    if (host_stops_too) {
      host = std::thread([&] {
        while (!entered) std::this_thread::yield();
        server.Stop();
      });
    }
    sealpipe::Send(name, 1, 1, "stop", std::chrono::milliseconds(10000));
    if (host.joinable()) host.join();
    ASSERT_TRUE(PollUntil([&] { return finished.load(); }));
    EXPECT_EQ(seen, words);
  }
}

TEST(Unloading, LoadUseUnloadCyclesLeaveNoThreadBehind) {
  constexpr int kCycles = 25;
#if defined(SEALPIPE_TEST_HAS_LSAN)
  // Each load keeps its process-wide state (module state, console, key cache: about 1.6 KiB)
  // for good, by design: threads a host left running at exit must never meet freed state. Once
  // unloaded, that memory is unreachable, which LeakSanitizer would report as a leak.
  __lsan::ScopedDisabler keep_the_state_of_each_load;
#endif
  const std::string path = BesideOwnExecutable(kLibraryRelativePath);
  HandlerRecord record;
  // Warm up once: the C runtime's first use of a loaded library costs threads of its own.
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    static ProcessResources before;
    if (cycle == 1) before = CurrentProcessResources();
    Library library = Load(path);
    ASSERT_NE(library, nullptr) << path;
    auto start = Lookup<decltype(&sealpipe_server_start)>(library, "sealpipe_server_start");
    auto stop = Lookup<decltype(&sealpipe_server_stop)>(library, "sealpipe_server_stop");
    auto send = Lookup<decltype(&sealpipe_send)>(library, "sealpipe_send");
    ASSERT_TRUE(start != nullptr && stop != nullptr && send != nullptr);
    const std::string name = UniquePipeName("unload");
    // Sends only: no server anywhere.
    EXPECT_EQ(send(name.c_str(), 1, 1, "x", 1, 2000, nullptr), platform::kErrorFileNotFound);
    sealpipe_server* server = nullptr;
    ASSERT_EQ(start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
    EXPECT_EQ(send(name.c_str(), 1, static_cast<uint32_t>(cycle), "x", 1, 10000, nullptr), 0u);
    stop(server);
    Unload(library);
    if (cycle == kCycles) {
      // Back down to the count after the first cycle (which may have caught a thread on its
      // way out), not equal to it at one instant.
      size_t threads = 0;
      EXPECT_TRUE(PollUntil([&] {
        threads = CurrentProcessResources().threads;
        return threads <= before.threads;
      })) << threads
          << " threads against " << before.threads;
    }
  }
  EXPECT_EQ(record.Count(), static_cast<size_t>(kCycles) + 1);
}

}  // namespace
}  // namespace sealpipe::test
