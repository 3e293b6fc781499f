// A process that exits while its stdout is a pipe nobody reads: exit returns within the
// console's bound instead of waiting for the reader, and says how many lines it dropped.
#if !defined(_WIN32)

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "console/console.h"
#include "fault/fault_peer.h"
#include "fault/forked_children.h"
#include "support/child_process.h"
#include "support/isolated_user_directories.h"
#include "support/test_pipe_name.h"

extern char** environ;

namespace sealpipe::test::fault {
namespace {

// Both ends close on exec; the child gets its ends through the spawn's dup2, which clears that.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read_end = ends[0];
      write_end = ends[1];
    }
  }
  ~Pipe() {
    CloseWriteEnd();
    if (read_end >= 0) close(read_end);
  }
  void CloseWriteEnd() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  // Everything the pipe holds, once its last writer has gone.
  std::string ReadAll() const {
    std::string text;
    char block[65536];
    for (ssize_t got; (got = read(read_end, block, sizeof(block))) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(block, static_cast<size_t>(got));
    }
    return text;
  }
};

constexpr char kLineStart[] = "console line ";
constexpr char kNoteStart[] = "sealpipe: ";
constexpr char kNoteEnd[] = " console lines were dropped while standard output was not read";

// Complete lines of `text` that start with `start`.
size_t CompleteLinesStartingWith(const std::string& text, const std::string& start) {
  size_t count = 0;
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    if (text.compare(begin, start.size(), start) == 0) ++count;
  }
  return count;
}

TEST(ExitWithStalledStdout, ExitEndsAndSaysHowManyLinesItDropped) {
  IsolatedUserDirectories directories;
  ASSERT_TRUE(directories.ok()) << directories.error();
  // Far more than the pipe and the queue hold together.
  constexpr size_t kLines = 5 * kQueuedConsoleLinesLimit;
  Pipe output;
  Pipe errors;
  ASSERT_GE(output.read_end, 0);
  ASSERT_GE(errors.read_end, 0);
  const std::string program = OwnExecutablePath();
  const std::vector<std::string> arguments = {program, kFaultPeerFlag, "print-and-exit",
                                              UniquePipeName("exit"), std::to_string(kLines)};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  posix_spawn_file_actions_adddup2(&actions, output.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write_end, STDERR_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  output.CloseWriteEnd();
  errors.CloseWriteEnd();

  // Nothing reads either pipe until the child has ended: its stdout is full well before it
  // exits. The limit tells a hang (the reader's pause, for ever here) from a slow exit.
  const int status = WaitForChild(child, std::chrono::seconds(20));
  ASSERT_NE(status, -1) << "exit waited for a reader of stdout";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string printed = output.ReadAll();
  const std::string said = errors.ReadAll();
  const size_t note = said.find(kNoteEnd);
  ASSERT_NE(note, std::string::npos) << said;
  EXPECT_EQ(said.find(kNoteEnd, note + 1), std::string::npos) << said;
  const size_t number_start = said.rfind(kNoteStart, note);
  ASSERT_NE(number_start, std::string::npos) << said;
  const size_t digits = number_start + sizeof(kNoteStart) - 1;
  const unsigned long long dropped = std::stoull(said.substr(digits, note - digits));
  const size_t written = CompleteLinesStartingWith(printed, kLineStart);
  // Every line is in the pipe whole, or counted as dropped, or was in the one batch the writer
  // was stuck writing (which the queue's size bounds); none is both.
  EXPECT_LE(written + dropped, kLines) << written << " written, " << dropped << " dropped";
  EXPECT_GE(written + dropped + kQueuedConsoleLinesLimit, kLines)
      << written << " written, " << dropped << " dropped";
}

}  // namespace
}  // namespace sealpipe::test::fault

#endif  // !defined(_WIN32)
