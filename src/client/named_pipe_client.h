// The sending side's transport: open a server's pipe (waiting while it is busy), write one
// message whole, read one length-framed reply. Each step has two faces: one that reports a
// Win32 error number and prints nothing, for sealpipe's own interface, and the compatible one
// that prints its console lines and answers true or false.
#ifndef SEALPIPE_CLIENT_NAMED_PIPE_CLIENT_H_
#define SEALPIPE_CLIENT_NAMED_PIPE_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "util/deadline.h"

namespace sealpipe {

// How long one wait for a busy pipe lasts before the compatible client gives up.
constexpr uint32_t kBusyWaitMs = 10000;

// Opens `name`, waiting while every instance is busy: each wait lasts at most 10 s, or what is
// left of `deadline`. kErrorTimeout once the deadline passed; kErrorSemTimeout when a single
// 10-second wait ran out with time still left; otherwise the open's error.
uint32_t OpenServerPipe(const std::u16string& name, const Deadline& deadline,
                        platform::PipeHandle* pipe) noexcept;

// Writes every byte of `message` by `deadline`. kErrorTimeout when the server does not take
// them in time.
uint32_t WriteWholeMessage(platform::PipeHandle& pipe, const std::vector<uint8_t>& message,
                           const Deadline& deadline) noexcept;

// Reads until the total declared in the first four bytes has arrived or a read fails, and
// gives what arrived in `reply`, all bytes of the last read included. Returns 0 when the reply
// is complete; kErrorBrokenPipe when the server closed first (whatever it wrote is in `reply`);
// kErrorConnectionReset when it closed with bytes of ours unread (Linux; see
// platform::EndOfConnectionTellsUnreadBytes); kErrorInvalidData, with `reply` empty, for a reply
// that declares more than the message limit (nothing past its header is read or kept);
// kErrorTimeout when the deadline passed first; or the read's error.
uint32_t ReadReply(platform::PipeHandle& pipe, const Deadline& deadline,
                   std::vector<uint8_t>* reply) noexcept;

// True for the results of ReadReply that say the server ended the connection.
inline bool ServerClosed(uint32_t error) noexcept {
  return error == platform::kErrorBrokenPipe || error == platform::kErrorConnectionReset;
}

}  // namespace sealpipe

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

// Writes every byte of `message`, within the reply time-out unless `deadline` says otherwise;
// an empty message writes nothing. False when a write fails, printing why unless the server had
// closed.
bool WriteMessage(sealpipe::platform::PipeHandle& pipe, const std::vector<uint8_t>& message,
                  const sealpipe::Deadline& deadline) noexcept;
bool WriteMessage(sealpipe::platform::PipeHandle& pipe,
                  const std::vector<uint8_t>& message) noexcept;

// Reads one reply, waiting at most the reply time-out. Empty when the server closed without
// replying or did not answer in time.
std::vector<uint8_t> ReadFramedMessage(sealpipe::platform::PipeHandle& pipe) noexcept;

}  // namespace Pipe_ContextMenus

#endif  // SEALPIPE_CLIENT_NAMED_PIPE_CLIENT_H_
