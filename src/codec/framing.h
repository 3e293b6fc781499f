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

  // Called once a declared total within the limit is known, before room for it is reserved,
  // with the bytes assembled so far: the source may swap them into a buffer (holding them) that
  // has the room already, so that a large message need not be allocated afresh.
  using StorageSource = void (*)(void* context, size_t total, std::vector<uint8_t>& bytes);
  void SetStorageSource(StorageSource source, void* context) noexcept {
    storage_source_ = source;
    storage_context_ = context;
  }

  // Appends the bytes of one read. Returns true once the message is complete (the declared
  // total, the little-endian number in the first four bytes, has arrived) or refused. Bytes past
  // the total that came in the same read are kept.
  bool Append(const uint8_t* data, uint32_t size);

  // Once the declared total is known and accepted, room for up to `most` of the bytes still
  // missing at the end of the assembled bytes, so that a read can land there straight instead
  // of passing through a read buffer; `*room` says how much. Null (and 0) while the total is not
  // known, when the message is complete or refused, or when the room cannot be allocated. The
  // next call on the assembly must be CommitRoom.
  uint8_t* Room(uint32_t most, uint32_t* room) noexcept;
  // Keeps `used` bytes of the room just given (the rest is dropped). Returns what Append would.
  bool CommitRoom(uint32_t used) noexcept;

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
  size_t room_start_ = 0;
  StorageSource storage_source_ = nullptr;
  void* storage_context_ = nullptr;
};

}  // namespace sealpipe

#endif  // SEALPIPE_CODEC_FRAMING_H_
