// This same binary started again in another role (a server whose memory is its own, a process
// that holds connections), as the benchmark sees it: a pipe to its standard input, whose end
// tells it to go, and a pipe from one of its descriptors, on which it reports in lines.
#ifndef SEALPIPE_BENCH_SPAWNED_SELF_H_
#define SEALPIPE_BENCH_SPAWNED_SELF_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sealpipe::bench {

class SpawnedSelf {
 public:
  SpawnedSelf() = default;
  SpawnedSelf(const SpawnedSelf&) = delete;
  SpawnedSelf& operator=(const SpawnedSelf&) = delete;
  ~SpawnedSelf() { Stop(); }

  // Starts this binary with `arguments` (after the program name). The child reports on
  // `report_descriptor`; with `quiet_stdout` (and a report descriptor other than stdout) its
  // standard output goes to /dev/null. False, with `why` set, when it could not start.
  bool Start(const std::vector<std::string>& arguments, int report_descriptor, bool quiet_stdout,
             std::string* why);

  // The child's next report line, without its line end; empty when none came in time.
  std::string ReadLine(std::chrono::milliseconds limit);

  // Ends its standard input: the child's sign to report last and go.
  void EndInput();

  // Ends its input and waits a few seconds for it to leave, then kills it.
  void Stop();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
};

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_SPAWNED_SELF_H_
