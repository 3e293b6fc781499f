/*
 * Launches the running executable as a child tied to the parent by two pipes, and later collects
 * it. Start keeps the write end of the child's input and the read end of its reports; EndInput
 * closes only the first, so ReadLine can still fetch a last report before Stop reaps the process.
 * A field of -1 means nothing is held, so Stop may run twice.
 */
#include "spawned_self.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace sealpipe::bench {
namespace {

constexpr auto kExitLimit = std::chrono::seconds(5);

}  // namespace

bool SpawnedSelf::Start(const std::vector<std::string>& arguments, int report_descriptor,
                        bool quiet_stdout, std::string* why) {
  int control[2];
  int report[2];
  // Close-on-exec keeps the parent's ends out of the child, which would never see its input end
  // while holding the write end itself.
  if (pipe2(control, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return false;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(control[0]);
    close(control[1]);
    *why = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, control[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, report[1], report_descriptor);
  if (quiet_stdout && report_descriptor != STDOUT_FILENO)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "/proc/self/exe";
  std::vector<std::string> texts = arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(control[0]);
  // With this write end still open, ReadLine would wait out its limit after the child has gone
  // instead of seeing the pipe end.
  close(report[1]);
  control_ = control[1];
  report_ = report[0];
  if (spawned != 0) {
    pid_ = -1;
    *why = std::string("cannot start ") + arguments.front() + ": " + std::strerror(spawned);
    return false;
  }
  return true;
}

std::string SpawnedSelf::ReadLine(std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out again for each byte, so the limit covers the whole line: 300 ms into a 1000 ms
    // limit, poll waits at most 700.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{report_, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
    char c = 0;
    if (read(report_, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void SpawnedSelf::EndInput() {
  if (control_ >= 0) close(control_);
  control_ = -1;
}

void SpawnedSelf::Stop() {
  EndInput();
  if (pid_ > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        // Reaps the killed child, so no zombie remains.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (report_ >= 0) close(report_);
  report_ = -1;
}

}  // namespace sealpipe::bench
