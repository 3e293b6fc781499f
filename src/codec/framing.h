// Framing: one length-framed message assembled from the reads of a pipe. The server's request
// loop and the client's reply loop both build on it; they differ only in how a read ends them.
#ifndef SEALPIPE_CODEC_FRAMING_H_
#define SEALPIPE_CODEC_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace sealpipe {

// The size of the one read buffer each connection reads through, in both directions.
constexpr uint32_t kPipeReadBufferSize = 4096;

// Where a message's type sits; a refused message still reports it.
constexpr size_t kTypeOffset = 4;

class FramedMessageAssembly {
 public:
  // `max_total` bounds the declared total: a message declaring more is refused as soon as its
  // header has arrived, before anything past it is kept, so that a peer announcing 4 GiB and
  // then streaming costs nothing.
  explicit FramedMessageAssembly(uint32_t max_total = std::numeric_limits<uint32_t>::max()) noexcept
      : max_total_(max_total) {}

  // Assembles into `storage`, emptied first, so that a thread serving one message after
  // another reuses its capacity instead of growing a new vector (and faulting in its pages)
  // for each.
  FramedMessageAssembly(std::vector<uint8_t>&& storage, uint32_t max_total) noexcept
      : bytes_(std::move(storage)), max_total_(max_total) {
    bytes_.clear();
  }

  // Appends the bytes of one read. Returns true once the message is complete (the declared
  // total, the little-endian number in the first four bytes, has arrived) or refused. Bytes past
  // the total that came in the same read are kept.
  bool Append(const uint8_t* data, uint32_t size);

  bool complete() const noexcept { return total_known_ && bytes_.size() >= declared_total_; }
  // The declared total is above the limit; bytes() then holds at most the header's first read.
  bool refused() const noexcept { return refused_; }
  bool empty() const noexcept { return bytes_.empty(); }
  const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<uint8_t> TakeBytes() noexcept { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t max_total_;
  bool total_known_ = false;
  bool refused_ = false;
  uint32_t declared_total_ = 0;
};

}  // namespace sealpipe

#endif  // SEALPIPE_CODEC_FRAMING_H_
