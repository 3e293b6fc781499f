// The sending side's transport: open a server's pipe (waiting while it is busy), write one
// message whole, read one length-framed reply.
#ifndef SEALPIPE_CLIENT_NAMED_PIPE_CLIENT_H_
#define SEALPIPE_CLIENT_NAMED_PIPE_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace Pipe_ContextMenus {

// One exchange's connection, on the caller's stack. The code that called Connect closes the
// pipe itself on every path; the handle's own destructor is only the backstop.
class NamedPipesClient {
 public:
  explicit NamedPipesClient(std::u16string name) noexcept : name_(std::move(name)) {}
  NamedPipesClient(const NamedPipesClient&) = delete;
  NamedPipesClient& operator=(const NamedPipesClient&) = delete;
  virtual ~NamedPipesClient();

  // Opens the pipe for reading and writing. While every instance is busy it waits up to 10 s
  // at a time and tries again, as often as it takes. Prints why when it gives up.
  bool Connect() noexcept;

  sealpipe::platform::PipeHandle& pipe() noexcept { return pipe_; }
  const std::u16string& name() const noexcept { return name_; }

 private:
  sealpipe::platform::PipeHandle pipe_;
  std::u16string name_;
};

// Writes every byte of `message`; an empty message writes nothing. False when a write fails,
// printing why unless the server had closed.
bool WriteMessage(sealpipe::platform::PipeHandle& pipe,
                  const std::vector<uint8_t>& message) noexcept;

// Reads until the total declared in the first four bytes has arrived or a read fails, and
// returns what arrived, all bytes of the last read included. Empty when the server closed
// without replying.
std::vector<uint8_t> ReadFramedMessage(sealpipe::platform::PipeHandle& pipe) noexcept;

}  // namespace Pipe_ContextMenus

#endif  // SEALPIPE_CLIENT_NAMED_PIPE_CLIENT_H_
