// sealpipe_server_start and sealpipe_server_stop: servers that start only once served, stop
// without leaving anything behind, wait for their handlers, and stand beside each other.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/poll_until.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test {
namespace {

constexpr uint32_t kSendTimeoutMs = 10000;

uint32_t SendText(const std::string& name, uint8_t type, uint32_t value, const std::string& text) {
  return sealpipe_send(name.c_str(), type, value, text.data(), text.size(), kSendTimeoutMs,
                       nullptr);
}

TEST(ServerLifecycle, StartSendStopCyclesLeaveNoThreadHandleOrName) {
  constexpr int kCycles = 1000;
  HandlerRecord record;
  // One cycle first, so that what the process sets up once (the key, stdio) is not counted.
  const std::string warm_up = UniquePipeName("cycle");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(warm_up.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  ASSERT_EQ(SendText(warm_up, 1, 0, "warm"), 0u);
  sealpipe_server_stop(server);
  const ProcessResources before = CurrentProcessResources();

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const std::string name = UniquePipeName("cycle");
    ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u)
        << "cycle " << cycle;
    // Delivered on the first try: the start returns only once the name is served.
    ASSERT_EQ(SendText(name, 7, static_cast<uint32_t>(cycle), "hello"), 0u) << "cycle " << cycle;
    sealpipe_server_stop(server);
    ASSERT_EQ(SendText(name, 7, 0, "after"), platform::kErrorFileNotFound) << "cycle " << cycle;
  }

  // What a stop leaves ending on its own (a listener's reaper, a thread that is still on its
  // way out) may have been counted in `before`, or may still be counted now: so the count has
  // to come back down to `before`, not to match it at one instant.
  ProcessResources after;
  EXPECT_TRUE(PollUntil([&] {
    after = CurrentProcessResources();
    return after.threads <= before.threads && after.handles <= before.handles;
  })) << after.threads
      << " threads and " << after.handles << " handles, against " << before.threads << " and "
      << before.handles << " before the cycles";
  ASSERT_EQ(record.Count(), static_cast<size_t>(kCycles) + 1);
  EXPECT_EQ(record.Messages().back().value, kCycles - 1);
}

// A handler that holds its call until the test releases it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<bool> returned{false};

  static void Handler(void* context, uint8_t, int32_t, const char*, size_t) {
    auto* gate = static_cast<Gate*>(context);
    std::unique_lock<std::mutex> guard(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(guard, [gate] { return gate->released; });
    gate->returned = true;
  }
  void WaitUntilEntered() {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(ServerLifecycle, StopWaitsForARunningHandlerAndNoHandlerRunsAfterIt) {
  Gate gate;
  const std::string name = UniquePipeName("stop");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), Gate::Handler, &gate, &server), 0u);
  std::thread sender([&] { SendText(name, 1, 1, "held"); });
  gate.WaitUntilEntered();

  std::atomic<bool> stopped{false};
  bool handler_returned_first = false;
  std::thread stopper([&] {
    sealpipe_server_stop(server);
    handler_returned_first = gate.returned;
    stopped = true;
  });
  // However long the handler takes, the stop is still waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped);
  gate.Release();
  stopper.join();
  sender.join();
  EXPECT_TRUE(handler_returned_first);
  EXPECT_EQ(SendText(name, 1, 2, "too late"), platform::kErrorFileNotFound);
}

struct SelfStopping {
  // Written by the test's thread once the start returns, read by a pool thread.
  std::atomic<sealpipe_server*> server{nullptr};
  std::atomic<int> calls{0};

  static void Handler(void* context, uint8_t, int32_t, const char*, size_t) {
    auto* self = static_cast<SelfStopping*>(context);
    ++self->calls;
    sealpipe_server_stop(self->server.load());
  }
};

TEST(ServerLifecycle, StopFromItsOwnHandlerReturnsAndTheNameGoes) {
  SelfStopping self;
  const std::string name = UniquePipeName("self");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), SelfStopping::Handler, &self, &server), 0u);
  self.server = server;
  ASSERT_EQ(SendText(name, 1, 1, "stop yourself"), 0u);
  // The name goes once the handler's own call has returned; that is all the sender waits for.
  uint32_t result = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    result = SendText(name, 1, 2, "anyone there");
    if (result == platform::kErrorFileNotFound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, platform::kErrorFileNotFound);
  EXPECT_EQ(self.calls, 1);
}

TEST(ServerLifecycle, StopWhileSendersAreMidWriteEndsEverySend) {
  HandlerRecord record;
  const std::string name = UniquePipeName("midwrite");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  const std::string large(512 * 1024, 'w');
  std::atomic<bool> go_on{true};
  std::mutex results_mutex;
  std::vector<uint32_t> results;
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 6; ++sender) {
    senders.emplace_back([&] {
      while (go_on) {
        const uint32_t result = SendText(name, 3, 3, large);
        std::lock_guard<std::mutex> guard(results_mutex);
        results.push_back(result);
        if (result == platform::kErrorFileNotFound) break;
      }
    });
  }
  ASSERT_TRUE(record.WaitForCount(3));
  sealpipe_server_stop(server);
  go_on = false;
  for (std::thread& sender : senders) sender.join();
  // A send cut by the stop reports it (which number depends on the moment: no server, a broken
  // pipe, a pipe being closed; Wine has more of them); none is left waiting for its time-out.
  for (const uint32_t result : results) EXPECT_NE(result, platform::kErrorTimeout);
  EXPECT_FALSE(results.empty());
}

// What a stop promises senders: every send that reported success was handled, exactly once,
// and a send made once the stop has begun fails at once instead of succeeding unhandled.
TEST(ServerLifecycle, EverySendThatSucceededAcrossAStopWasHandledExactlyOnce) {
  HandlerRecord record;
  const std::string name = UniquePipeName("promise");
  sealpipe_server* server = nullptr;
  ASSERT_EQ(sealpipe_server_start(name.c_str(), HandlerRecord::Handler, &record, &server), 0u);
  constexpr int kSenders = 16;
  std::atomic<bool> go_on{true};
  std::mutex results_mutex;
  std::vector<uint32_t> succeeded;
  std::vector<uint32_t> failures;
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (uint32_t sequence = 0; go_on; ++sequence) {
        const uint32_t id = static_cast<uint32_t>(sender) << 20 | sequence;
        const uint32_t result = SendText(name, 4, id, "counted");
        std::lock_guard<std::mutex> guard(results_mutex);
        (result == 0 ? succeeded : failures).push_back(result == 0 ? id : result);
        if (result == platform::kErrorFileNotFound) break;
      }
    });
  }
  ASSERT_TRUE(record.WaitForCount(200));
  sealpipe_server_stop(server);
  const uint32_t after_stop = SendText(name, 4, 0, "after");
  go_on = false;
  for (std::thread& sender : senders) sender.join();

  EXPECT_EQ(after_stop, platform::kErrorFileNotFound);
  std::multiset<int32_t> handled;
  for (const ReceivedByHandler& message : record.Messages()) handled.insert(message.value);
  for (const uint32_t id : succeeded) {
    EXPECT_EQ(handled.count(static_cast<int32_t>(id)), 1u) << "send " << id << " succeeded";
  }
  for (const uint32_t error : failures) EXPECT_NE(error, platform::kErrorTimeout);
  EXPECT_GE(succeeded.size(), 200u);
}

// Stops of several servers at once, and a stop racing another server's start, share the console
// writer: none may crash, and a server that survives them still serves.
TEST(ServerLifecycle, StopsRacingEachOtherAndAStartLeaveTheSurvivorServing) {
  HandlerRecord record;
  const std::string survivor_name = UniquePipeName("survivor");
  sealpipe_server* survivor = nullptr;
  ASSERT_EQ(
      sealpipe_server_start(survivor_name.c_str(), HandlerRecord::Handler, &record, &survivor), 0u);
  for (int round = 0; round < 30; ++round) {
    sealpipe_server* first = nullptr;
    sealpipe_server* second = nullptr;
    const std::string first_name = UniquePipeName("racing");
    const std::string second_name = UniquePipeName("racing");
    ASSERT_EQ(sealpipe_server_start(first_name.c_str(), nullptr, nullptr, &first), 0u);
    ASSERT_EQ(sealpipe_server_start(second_name.c_str(), nullptr, nullptr, &second), 0u);
    sealpipe_server* late = nullptr;
    const std::string late_name = UniquePipeName("late");
    std::thread stop_first([&] { sealpipe_server_stop(first); });
    std::thread stop_second([&] { sealpipe_server_stop(second); });
    std::thread start_late([&] {
      if (sealpipe_server_start(late_name.c_str(), nullptr, nullptr, &late) == 0) {
        sealpipe_server_stop(late);
      }
    });
    stop_first.join();
    stop_second.join();
    start_late.join();
    ASSERT_EQ(SendText(survivor_name, 2, static_cast<uint32_t>(round), "alive"), 0u);
  }
  sealpipe_server_stop(survivor);
  EXPECT_EQ(record.Count(), 30u);
}

// A handler that stops its own server while the host stops it too: both return, the handler
// runs to its end, and the server is freed once.
struct StoppedTwice {
  std::string name;
  std::atomic<sealpipe_server*> server{nullptr};
  std::atomic<bool> entered{false};
  std::atomic<int> returned{0};
  static void Handler(void* context, uint8_t, int32_t value, const char*, size_t) {
    auto* self = static_cast<StoppedTwice*>(context);
    if (value != 1) return;  // the probes below
    self->entered = true;
    // Once the host's stop has begun the name no longer serves: only then does this handler
    // stop the server too, so that the two stops overlap.
    while (sealpipe_send(self->name.c_str(), 1, 2, "", 0, 200, nullptr) == 0) {
    }
    sealpipe_server_stop(self->server.load());
    ++self->returned;
  }
};

TEST(ServerLifecycle, AHandlerAndTheHostStoppingAtOnceBothReturn) {
  for (int round = 0; round < 20; ++round) {
    StoppedTwice self;
    const std::string name = UniquePipeName("twice");
    self.name = name;
    sealpipe_server* server = nullptr;
    ASSERT_EQ(sealpipe_server_start(name.c_str(), StoppedTwice::Handler, &self, &server), 0u);
    self.server = server;
    std::thread sender([&] { SendText(name, 1, 1, "stop"); });
    while (!self.entered) std::this_thread::yield();
    std::thread host([&] {
      sealpipe_server_stop(server);
      ++self.returned;
    });
    host.join();
    sender.join();
    EXPECT_EQ(self.returned, 2);
    EXPECT_EQ(SendText(name, 1, 2, "gone"), platform::kErrorFileNotFound);
  }
}

TEST(Servers, SeveralNamesAreServedAtOnceEachWithItsOwnHandlerAndContext) {
  constexpr int kServers = 3;
  HandlerRecord records[kServers];
  std::string names[kServers];
  sealpipe_server* servers[kServers] = {};
  for (int index = 0; index < kServers; ++index) {
    names[index] = UniquePipeName("several");
    ASSERT_EQ(sealpipe_server_start(names[index].c_str(), HandlerRecord::Handler, &records[index],
                                    &servers[index]),
              0u);
  }
  // The same name cannot be served twice.
  sealpipe_server* second = nullptr;
  EXPECT_EQ(sealpipe_server_start(names[0].c_str(), HandlerRecord::Handler, &records[0], &second),
            platform::kErrorAccessDenied);
  EXPECT_EQ(second, nullptr);

  for (int round = 0; round < 2; ++round) {
    for (int index = 0; index < kServers; ++index) {
      ASSERT_EQ(SendText(names[index], 9, static_cast<uint32_t>(index), "to " + names[index]), 0u);
    }
  }
  sealpipe_server_stop(servers[1]);
  EXPECT_EQ(SendText(names[1], 9, 1, "gone"), platform::kErrorFileNotFound);
  EXPECT_EQ(SendText(names[2], 9, 2, "to " + names[2]), 0u);
  sealpipe_server_stop(servers[0]);
  sealpipe_server_stop(servers[2]);

  for (int index = 0; index < kServers; ++index) {
    for (const ReceivedByHandler& message : records[index].Messages()) {
      EXPECT_EQ(message.value, index);
      EXPECT_EQ(message.text, "to " + names[index]);
    }
  }
  EXPECT_EQ(records[0].Count(), 2u);
  EXPECT_EQ(records[1].Count(), 2u);
  EXPECT_EQ(records[2].Count(), 3u);
}

}  // namespace
}  // namespace sealpipe::test
