// Another program running beside a test: started with arguments, its standard output and error
// read by threads of this process, stopped and reaped when the test is done with it.
//
// The end-to-end suites need a second real process: a server the test talks to, a client that
// talks to the test, or the command-line tool. The child inherits this process's environment,
// so a variable the test sets before Start reaches it. Standard input is the null device.
//
// Output is collected as it arrives, so a child that prints a lot never blocks on a full pipe,
// and a test can wait for a line while the child keeps running.
#ifndef SEALPIPE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define SEALPIPE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/generous_wait.h"

namespace sealpipe::test {

// The running program's own file, for starting a copy of it in another mode.
std::string OwnExecutablePath();

// `relative` resolved against the directory of the running program.
std::string BesideOwnExecutable(const std::string& relative);

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[1] on). Check started() before using it: a program
  // that cannot be started leaves it empty, with the reason in start_error().
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running, then waits for it and for its output.
  ~ChildProcess();

  bool started() const noexcept { return started_; }
  const std::string& start_error() const noexcept { return start_error_; }
  uint32_t process_id() const noexcept { return process_id_; }

  // Waits until a complete line of standard output satisfies `match` and returns the first such
  // line. Empty when the child closed its output first or the time-out ran out.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout = kGenerousWait);
  // The same for a line that starts with `prefix`.
  std::optional<std::string> WaitForLineStartingWith(
      const std::string& prefix, std::chrono::milliseconds timeout = kGenerousWait);
  // Waits until `count` complete lines start with `prefix`; returns them in arrival order, or
  // the ones seen so far when the child closed its output or the time-out ran out.
  std::vector<std::string> WaitForLinesStartingWith(
      const std::string& prefix, size_t count, std::chrono::milliseconds timeout = kGenerousWait);

  // Complete lines of standard output so far, without their line ends ("\r\n" or "\n").
  std::vector<std::string> OutputLines() const;
  // Everything read so far, as the child wrote it apart from "\r\n" becoming "\n".
  std::string OutputText() const;
  std::string ErrorText() const;

  // Waits for the child to end and for both of its streams to close. Its exit code, or empty
  // when the time-out ran out (the child keeps running).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = kGenerousWait);

  // Asks the child to stop the way a user at a terminal would (SIGTERM). Linux only: Windows has
  // no such request for a process without a console of its own; returns false there.
  bool RequestStop();

  // Ends the child at once (SIGKILL, TerminateProcess) and waits for it.
  void Kill();

 private:
  struct Stream {
    std::string text;
    bool closed = false;
  };
  void ReadInto(Stream* stream, intptr_t source);
  void StartReaders(intptr_t output_source, intptr_t error_source);
  void JoinReaders();
  bool Reap(std::chrono::milliseconds timeout);

  bool started_ = false;
  std::string start_error_;
  uint32_t process_id_ = 0;
#if defined(_WIN32)
  // The native process handle; on Linux the pid identifies the child.
  void* process_handle_ = nullptr;
#endif
  std::optional<int> exit_code_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream output_;
  Stream error_;
  std::thread output_reader_;
  std::thread error_reader_;
};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_CHILD_PROCESS_H_
