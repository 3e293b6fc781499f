// Assembly of one length-framed message from the reads of a pipe. The server's request loop
// and the client's reply loop both build on it; they differ only in how a read ends them.
#ifndef SEALPIPE_SERVER_REQUEST_ASSEMBLY_H_
#define SEALPIPE_SERVER_REQUEST_ASSEMBLY_H_

#include <cstdint>
#include <vector>

namespace sealpipe {

// The size of the one read buffer each connection reads through, in both directions.
constexpr uint32_t kPipeReadBufferSize = 4096;

class FramedMessageAssembly {
 public:
  // Appends the bytes of one read. Returns true once the declared total has arrived: the total
  // is the little-endian number in the first four bytes, known as soon as four have arrived.
  // Bytes past the total that came in the same read are kept.
  bool Append(const uint8_t* data, uint32_t size);

  bool complete() const noexcept { return total_known_ && bytes_.size() >= declared_total_; }
  const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<uint8_t> TakeBytes() noexcept { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  bool total_known_ = false;
  uint32_t declared_total_ = 0;
};

// Reads one request the way the server's instance handler does: until the declared total has
// arrived, or a read fails or delivers nothing (printing why). `read` has ReadPipe's shape,
// uint32_t(void* buffer, uint32_t size, uint32_t* bytes_read), so that the same loop can be fed
// from a pipe or from a test. `buffer` holds kPipeReadBufferSize bytes. Throws only
// std::bad_alloc, when the message outgrows memory.
template <typename ReadFunction>
std::vector<uint8_t> ReadRequest(ReadFunction&& read, uint8_t* buffer);

// What ReadRequest prints when a read ends it.
void ReportRequestReadEnd(uint32_t error);

}  // namespace sealpipe

#include "platform/platform.h"

namespace sealpipe {

template <typename ReadFunction>
std::vector<uint8_t> ReadRequest(ReadFunction&& read, uint8_t* buffer) {
  FramedMessageAssembly assembly;
  for (;;) {
    uint32_t delivered = 0;
    const uint32_t error = read(buffer, kPipeReadBufferSize, &delivered);
    const bool read_ok = error == platform::kErrorSuccess || error == platform::kErrorMoreData;
    if (!read_ok || delivered == 0) {
      // A message-mode read that succeeds with 0 bytes is a zero-length write by the client;
      // it ends the request like a failure, with the code the read left behind.
      ReportRequestReadEnd(error);
      break;
    }
    if (assembly.Append(buffer, delivered > kPipeReadBufferSize ? kPipeReadBufferSize : delivered))
      break;
  }
  return assembly.TakeBytes();
}

}  // namespace sealpipe

#endif  // SEALPIPE_SERVER_REQUEST_ASSEMBLY_H_
