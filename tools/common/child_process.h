// Another program running beside this one: started with arguments, its standard output (and,
// unless it shares ours, its standard error) read by threads of this process, stopped and
// reaped when its owner is done with it.
//
// The tool's demo runs its own "serve" in such a child; the end-to-end suites use it for a
// server the test talks to, a client that talks to the test, or the tool itself. The child
// inherits this process's environment, so a variable set before the start reaches it. Standard
// input is the null device, or a file the owner names.
//
// Output is collected as it arrives, so a child that prints a lot never blocks on a full pipe,
// and its owner can wait for a line while the child keeps running.
#ifndef SEALPIPE_TOOLS_COMMON_CHILD_PROCESS_H_
#define SEALPIPE_TOOLS_COMMON_CHILD_PROCESS_H_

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

#include "common/own_program.h"

namespace sealpipe::tools {

// How long the waits below last unless told otherwise. Only a broken build or installation
// comes near it; it keeps such a run from hanging.
constexpr std::chrono::milliseconds kChildPatience{30000};

// `text` with every "\r\n" read as "\n": what a Windows program writes in text mode, as the
// same text a Linux program writes.
std::string WithoutCarriageReturns(const std::string& text);

// Where the child's standard error goes: read like its output, or straight to ours, so that a
// child's own complaints reach the user of a command-line program as they are printed.
enum class ChildErrors { kCaptured, kShared };

// Names the running program itself as the one to start. On Windows its path is taken in
// UTF-16, so a copy starts from a folder whose name the ANSI code page cannot spell.
struct ThisProgram {};

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[1] on). Check started() before using it: a program
  // that cannot be started leaves it empty, with the reason in start_error(). A non-empty
  // `input_file` is opened for reading as the child's standard input.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               ChildErrors errors = ChildErrors::kCaptured, const std::string& input_file = "");
  ChildProcess(ThisProgram, const std::vector<std::string>& arguments,
               ChildErrors errors = ChildErrors::kCaptured);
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
                                         std::chrono::milliseconds timeout = kChildPatience);
  // The same for a line that starts with `prefix`.
  std::optional<std::string> WaitForLineStartingWith(
      const std::string& prefix, std::chrono::milliseconds timeout = kChildPatience);
  // Waits until `count` complete lines start with `prefix`; returns them in arrival order, or
  // the ones seen so far when the child closed its output or the time-out ran out.
  std::vector<std::string> WaitForLinesStartingWith(
      const std::string& prefix, size_t count, std::chrono::milliseconds timeout = kChildPatience);

  // Complete lines of standard output so far, without their line ends ("\r\n" or "\n").
  std::vector<std::string> OutputLines() const;
  // Everything read so far, as the child wrote it apart from "\r\n" becoming "\n".
  std::string OutputText() const;
  std::string ErrorText() const;

  // Waits for the child to end and for both of its streams to close. Its exit code, or empty
  // when the time-out ran out (the child keeps running).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = kChildPatience);

  // Asks the child to stop the way a user at a terminal would (SIGTERM). Linux only: Windows has
  // no such request for a process without a console of its own; returns false there.
  bool RequestStop();

  // Ends the child at once (SIGKILL, TerminateProcess) and waits for it.
  void Kill();

  // The signal that ended a reaped child, or 0 when it exited by itself (always 0 on Windows).
  // exit code 128 + N alone cannot tell a signal from a program that exits with that status.
  int ending_signal() const noexcept { return ending_signal_; }

 private:
  struct Stream {
    std::string text;
    bool closed = false;
  };
#if defined(_WIN32)
  void Start(const std::wstring& program, const std::vector<std::string>& arguments,
             ChildErrors errors, const std::string& input_file);
#else
  void Start(const std::string& program, const std::string& name,
             const std::vector<std::string>& arguments, ChildErrors errors,
             const std::string& input_file);
#endif
  void ReadInto(Stream* stream, intptr_t source);
  // Without an error source, standard error is shared and counts as closed from the start.
  void StartReaders(intptr_t output_source, std::optional<intptr_t> error_source);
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
  int ending_signal_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream output_;
  Stream error_;
  std::thread output_reader_;
  std::thread error_reader_;
};

}  // namespace sealpipe::tools

#endif  // SEALPIPE_TOOLS_COMMON_CHILD_PROCESS_H_
