// A pipe that refuses the next client as busy: its one instance is never accepted on and is
// filled with clients until an open is refused. A sender meeting it waits its ten seconds and
// gives up, unless Free() lets one more client in first.
#ifndef SEALPIPE_TESTS_SUPPORT_BUSY_PIPE_H_
#define SEALPIPE_TESTS_SUPPORT_BUSY_PIPE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sealpipe::test {

class BusyPipe {
 public:
  explicit BusyPipe(std::u16string name);
  BusyPipe(const BusyPipe&) = delete;
  BusyPipe& operator=(const BusyPipe&) = delete;

  const std::u16string& name() const noexcept { return name_; }
  // The error of creating the instance; when it is not 0 nothing else was tried.
  uint32_t setup_error() const noexcept { return setup_error_; }
  // Whether an open was refused as busy while filling it.
  bool busy() const noexcept { return busy_; }

  // Lets exactly one more client in.
  uint32_t Free();

 private:
  std::u16string name_;
  uint32_t setup_error_ = 0;
  bool busy_ = false;
  platform::PipeHandle instance_;
  platform::PipeHandle spare_;
  std::vector<platform::PipeHandle> clients_;
};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_BUSY_PIPE_H_
