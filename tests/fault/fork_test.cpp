// fork() in a process that uses the library: no lock of the library is held across it, so a
// child that does not exec can still prepare and send messages.
#if !defined(_WIN32)

#include <signal.h>
#include <sys/wait.h>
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
#include "console/console.h"
#include "sealpipe.h"
#include "sealpipe.hpp"
#include "support/test_pipe_name.h"

namespace sealpipe::test {
namespace {

void Discard(void*, const char*) {}

// The child's status, or -1 when it had not ended within the time (it is then killed).
int WaitForChild(pid_t child, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return status;
    if (std::chrono::steady_clock::now() >= give_up) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// AddressSanitizer's allocator in this toolchain (GCC 12) takes no lock of its own around
// fork(): a child forked while another thread refills an allocator cache waits for that
// thread's lock for ever, in whatever allocates first. Seen here in 1 to 2 of 1000 children,
// each stuck in SizeClassAllocator64::GetFromAllocator under the child's first operator new.
// That is the runtime's hang, not the library's, so the test runs in the other builds only.
#if defined(__SANITIZE_ADDRESS__)
#define SEALPIPE_ALLOCATOR_FORK_SAFE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEALPIPE_ALLOCATOR_FORK_SAFE 0
#endif
#endif
#ifndef SEALPIPE_ALLOCATOR_FORK_SAFE
#define SEALPIPE_ALLOCATOR_FORK_SAFE 1
#endif

TEST(ForkSafety, ChildrenForkedWhileOtherThreadsPrepareMessagesAndPrintNeverHang) {
  if (!SEALPIPE_ALLOCATOR_FORK_SAFE) {
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in this toolchain";
  }
  constexpr int kChildren = 1000;
  // Lines go nowhere, but every one still takes the console's lock.
  sealpipe_set_log(Discard, nullptr);
  std::atomic<bool> busy{true};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 3; ++worker) {
    workers.emplace_back([&] {
      while (busy) {
        PrepareMessage(7, 1, u"prepared while others fork");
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

}  // namespace
}  // namespace sealpipe::test

#endif  // !defined(_WIN32)
