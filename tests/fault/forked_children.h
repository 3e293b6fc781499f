// Child processes of a test that may hang: forked, or started with posix_spawn (Linux).
#ifndef SEALPIPE_TESTS_FAULT_FORKED_CHILDREN_H_
#define SEALPIPE_TESTS_FAULT_FORKED_CHILDREN_H_

#if !defined(_WIN32)

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// AddressSanitizer's allocator in this toolchain (GCC 12) takes no lock of its own around
// fork(): a child forked while another thread refills an allocator cache waits for that
// thread's lock for ever, in whatever allocates first. Seen here in 1 to 2 of 1000 children,
// each stuck in SizeClassAllocator64::GetFromAllocator under the child's first operator new.
// That is the runtime's hang, not the library's, so tests that fork while other threads run
// skip themselves under it.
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

// ThreadSanitizer's allocator is the same one, and a child that starts threads of its own (to
// serve) meets the same hang: seen here in 12 of 200 such children, stuck in
// SizeClassAllocator64::GetFromAllocator under opendir's malloc. ThreadSanitizer also ends
// such a child outright unless told otherwise (die_after_fork). Tests whose children serve
// skip themselves under either runtime.
#if !SEALPIPE_ALLOCATOR_FORK_SAFE || defined(__SANITIZE_THREAD__)
#define SEALPIPE_SERVING_CHILDREN_FORK_SAFE 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SEALPIPE_SERVING_CHILDREN_FORK_SAFE 0
#endif
#endif
#ifndef SEALPIPE_SERVING_CHILDREN_FORK_SAFE
#define SEALPIPE_SERVING_CHILDREN_FORK_SAFE 1
#endif

namespace sealpipe::test::fault {

// The child's status, or -1 when it had not ended within `patience` (it is then killed and
// reaped). The limit only tells a hang from a slow run: a healthy child ends long before it.
inline int WaitForChild(pid_t child, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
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

}  // namespace sealpipe::test::fault

#endif  // !defined(_WIN32)

#endif  // SEALPIPE_TESTS_FAULT_FORKED_CHILDREN_H_
