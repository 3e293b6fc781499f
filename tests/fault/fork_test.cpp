// fork() in a process that uses the library: no lock of the library is held across it, so a
// child that does not exec can still prepare and send messages.
#if !defined(_WIN32)

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "client/message_preparation.h"
#include "codec/text_conversion.h"
#include "codec/verified_credentials.h"
#include "console/console.h"
#include "fault/forked_children.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "sealpipe.hpp"
#include "support/isolated_user_directories.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test::fault {
namespace {

void Discard(void*, const char*) {}

TEST(ForkSafety, ChildrenForkedWhileOtherThreadsPrepareMessagesAndPrintNeverHang) {
  if (!SEALPIPE_ALLOCATOR_FORK_SAFE) {
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in this toolchain";
  }
  constexpr int kChildren = 1000;
  // Lines go nowhere, but every one still takes the console's lock.
  sealpipe_set_log(Discard, nullptr);
  // A blob found right, as a server keeps it: checking it takes that table's lock.
  const std::u16string credential = u"Checked1.2.0.0";
  const std::vector<uint8_t> checked = ProtectText(credential);
  ASSERT_FALSE(checked.empty());
  std::atomic<bool> busy{true};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 3; ++worker) {
    workers.emplace_back([&] {
      while (busy) {
        PrepareMessage(7, 1, u"prepared while others fork");
        RememberVerifiedCredential(checked.data(), checked.size(), credential);
        IsVerifiedCredential(checked.data(), checked.size(), credential);
        ConsolePrint("a line while others fork\n");
      }
    });
  }
  int hung = 0;
  int failed = 0;
  for (int index = 0; index < kChildren; ++index) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool prepared = !PrepareMessage(7, 2, u"in the child").empty();
      IsVerifiedCredential(checked.data(), checked.size(), credential);
      ConsolePrint("a line in the child\n");
      _exit(prepared ? 0 : 1);
    }
    const int status = WaitForChild(child, std::chrono::seconds(10));
    if (status == -1) {
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  busy = false;
  for (std::thread& worker : workers) worker.join();
  sealpipe_set_log(nullptr, nullptr);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

// A child of a process that serves, ending the normal way: exit() destroys its copy of the
// parent's server (a global object, say), whose threads the child does not have. That must not
// wait for them, and must leave the parent's server serving.
TEST(ForkSafety, AChildThatExitsWithItsParentsServerEndsAndTheParentStillServes) {
  if (!SEALPIPE_ALLOCATOR_FORK_SAFE) {
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in this toolchain";
  }
  sealpipe_set_log(Discard, nullptr);
  static sealpipe::Server server;  // destroyed by exit(), in the child as in the parent
  std::atomic<int> handled{0};
  const std::string name = UniquePipeName("forkexit");
  std::error_code error;
  server = sealpipe::Server::Start(
      name, [&](uint8_t, int32_t, std::string_view) { ++handled; }, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(sealpipe::SendCommand(name, 1, "before", std::chrono::milliseconds(10000)));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);
  const int status = WaitForChild(child, std::chrono::seconds(20));
  EXPECT_NE(status, -1) << "the child hangs in its exit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(sealpipe::SendCommand(name, 2, "after", std::chrono::milliseconds(10000)));
  server.Stop();
  sealpipe_set_log(nullptr, nullptr);
  EXPECT_EQ(handled, 2);
}

// What a forked child reports through its exit status.
enum ChildResult : int { kServed = 0, kStartFailed = 1, kNotDelivered = 2, kChildHung = 3 };

struct Deliveries {
  std::atomic<int> count{0};
};

void CountDelivery(void* context, uint8_t, int32_t, const char*, size_t) {
  static_cast<Deliveries*>(context)->count++;
}

// In a child: serves a name of its own, sends itself one message, stops, and exits through
// exit(), the way a forked worker that does not exec ends.
[[noreturn]] void ServeOnceAndExit(const std::string& name) {
  Deliveries deliveries;
  sealpipe_server* server = nullptr;
  if (sealpipe_server_start(name.c_str(), CountDelivery, &deliveries, &server) != 0) {
    std::_Exit(kStartFailed);
  }
  const char text[] = "from a forked child";
  const uint32_t sent = sealpipe_send(name.c_str(), 3, 7, text, sizeof(text) - 1, 30000, nullptr);
  sealpipe_server_stop(server);
  std::exit(sent == 0 && deliveries.count == 1 ? kServed : kNotDelivered);
}

// A process that has never started a server starts its first one on another thread and forks
// meanwhile. Everything a first start makes once for the whole process (the listener registry,
// the pipe directory, the console's writer, the compatible server's state) may be half made at
// the fork; the child must still start a server of its own, use it, and end by itself. Each
// round runs in a fresh process forked from this one, so every round has a first start to race.
TEST(ForkSafety, ChildrenForkedWhileAnotherThreadStartsTheFirstServerServeAndEnd) {
  if (!SEALPIPE_SERVING_CHILDREN_FORK_SAFE) {
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in this toolchain";
  }
  IsolatedUserDirectories directories;
  ASSERT_TRUE(directories.ok()) << directories.error();
  constexpr int kRounds = 200;
  // Each parent's stdout is a pipe, so that its server starts the console's writer thread (and
  // the thread waits on the console between lines, as it does in a real host), whatever this
  // program's own stdout is. The lines themselves go nowhere, not into that pipe.
  int stalling_output[2];
  ASSERT_EQ(pipe(stalling_output), 0);
  sealpipe_set_log(Discard, nullptr);
  int results[4] = {};
  int rounds_hung = 0;
  std::string odd_status;
  for (int round = 0; round < kRounds; ++round) {
    const std::string parent_name = UniquePipeName("forkfirst");
    const std::string child_name = UniquePipeName("forkchild");
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      if (dup2(stalling_output[1], STDOUT_FILENO) < 0) std::_Exit(kStartFailed);
      std::atomic<bool> go{false};
      std::thread starter([&] {
        while (!go) {
        }
        if (round % 2 == 0) {
          StartIpcServer(parent_name.c_str(), nullptr);
        } else {
          sealpipe_server* server = nullptr;
          sealpipe_server_start(parent_name.c_str(), nullptr, nullptr, &server);
        }
      });
      go = true;
      // Spreads the forks over the start, from before its first step to well after its last
      // (a round forks `round` * 10 microseconds in), when the start's threads wait.
      const auto fork_at = std::chrono::steady_clock::now() + std::chrono::microseconds(10 * round);
      while (std::chrono::steady_clock::now() < fork_at) {
      }
      const pid_t child = fork();
      if (child == 0) ServeOnceAndExit(child_name);
      starter.join();
      if (child < 0) std::_Exit(kStartFailed);
      const int status = WaitForChild(child, std::chrono::seconds(20));
      // The parent's own server threads still run: _exit, which waits for none of them.
      if (status == -1) std::_Exit(kChildHung);
      std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    const int status = WaitForChild(parent, std::chrono::seconds(60));
    if (status == -1) {
      ++rounds_hung;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) >= 0 && WEXITSTATUS(status) < 4) {
      ++results[WEXITSTATUS(status)];
    } else {
      ++results[kNotDelivered];
      if (odd_status.empty())
        odd_status = "round " + std::to_string(round) + ": status " + std::to_string(status);
    }
  }
  sealpipe_set_log(nullptr, nullptr);
  close(stalling_output[0]);
  close(stalling_output[1]);
  EXPECT_EQ(rounds_hung, 0);
  EXPECT_EQ(results[kChildHung], 0);
  EXPECT_EQ(results[kStartFailed], 0);
  EXPECT_EQ(results[kNotDelivered], 0) << odd_status;
  EXPECT_EQ(results[kServed], kRounds);
}

// The generation is the number of forks since the library was loaded: each child counts one
// more than its parent, and the parent's own count does not move.
TEST(ForkSafety, EachForkedChildCountsOneMoreGeneration) {
  const uint64_t here = lifecycle::ForkGeneration();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (lifecycle::ForkGeneration() != here + 1) std::_Exit(1);
    const pid_t grandchild = fork();
    if (grandchild < 0) std::_Exit(2);
    if (grandchild == 0) std::_Exit(lifecycle::ForkGeneration() == here + 2 ? 0 : 3);
    const int status = WaitForChild(grandchild, std::chrono::seconds(20));
    if (status == -1 || !WIFEXITED(status)) std::_Exit(4);
    if (WEXITSTATUS(status) != 0) std::_Exit(WEXITSTATUS(status));
    std::_Exit(lifecycle::ForkGeneration() == here + 1 ? 0 : 5);
  }
  const int status = WaitForChild(child, std::chrono::seconds(20));
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lifecycle::ForkGeneration(), here);
}

// A thread's id is kept once asked for; the thread that forks is a new thread in the child, and
// must not report its parent's id there (console lines name it).
TEST(ForkSafety, TheForkingThreadHasItsOwnIdInTheChild) {
  const uint32_t in_parent = platform::CurrentThreadId();
  ASSERT_EQ(in_parent, static_cast<uint32_t>(gettid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::_Exit(platform::CurrentThreadId() == static_cast<uint32_t>(gettid()) ? 0 : 1);
  }
  const int status = WaitForChild(child, std::chrono::seconds(20));
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(platform::CurrentThreadId(), in_parent);
}

}  // namespace
}  // namespace sealpipe::test::fault

#endif  // !defined(_WIN32)
