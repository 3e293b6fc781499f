#include "support/busy_pipe.h"

#include <utility>

namespace sealpipe::test {

BusyPipe::BusyPipe(std::u16string name) : name_(std::move(name)) {
  setup_error_ = platform::CreatePipeInstance(name_, &instance_);
  // A Win32 pipe is busy once each of its instances has a client, so there one client fills
  // it. On Linux the kernel queues clients on the listener, whether or not an instance is
  // accepting, until its backlog is full (see linux/named_pipe.cpp). The limit only keeps a
  // backend that is never busy from exhausting descriptors.
  constexpr size_t kClientLimit = 4096;
  while (setup_error_ == platform::kErrorSuccess && clients_.size() < kClientLimit) {
    platform::PipeHandle client;
    const uint32_t error = platform::OpenPipe(name_, &client);
    if (error == platform::kErrorPipeBusy) {
      busy_ = true;
      break;
    }
    if (error != platform::kErrorSuccess) break;
    clients_.push_back(std::move(client));
  }
}

uint32_t BusyPipe::Free() {
#if defined(_WIN32)
  // A new instance takes a client even before it waits for one.
  return platform::CreatePipeInstance(name_, &spare_);
#else
  // Accepting one queued client makes room for one more in the queue.
  return platform::ConnectPipeInstance(instance_);
#endif
}

}  // namespace sealpipe::test
