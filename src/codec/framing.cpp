#include "codec/framing.h"

#include "codec/message.h"

namespace sealpipe {

bool FramedMessageAssembly::Append(const uint8_t* data, uint32_t size) {
  if (refused_) return true;
  if (!total_known_ && bytes_.size() + size >= kTotalLengthSize) {
    // Peek at the total before keeping the bytes, so a refused message keeps only its header.
    uint8_t header[kTotalLengthSize];
    size_t have = 0;
    for (; have < bytes_.size() && have < kTotalLengthSize; ++have) header[have] = bytes_[have];
    for (size_t from = 0; have < kTotalLengthSize; ++have, ++from) header[have] = data[from];
    declared_total_ = ReadUint32Le(header);
    total_known_ = true;
    if (declared_total_ > max_total_) {
      refused_ = true;
      // Keep just enough to say which type was refused.
      const size_t wanted = kTypeOffset + 1 - bytes_.size();
      bytes_.insert(bytes_.end(), data, data + (size < wanted ? size : wanted));
      return true;
    }
    if (declared_total_ > bytes_.capacity() && storage_source_ != nullptr) {
      storage_source_(storage_context_, declared_total_, bytes_);
    }
    if (declared_total_ > bytes_.size()) bytes_.reserve(declared_total_);
  }
  if (size != 0) bytes_.insert(bytes_.end(), data, data + size);
  return complete();
}

uint8_t* FramedMessageAssembly::Room(uint32_t most, uint32_t* room) noexcept {
  *room = 0;
  room_start_ = bytes_.size();
  if (!total_known_ || refused_ || complete() || most == 0) return nullptr;
  const size_t missing = declared_total_ - bytes_.size();
  const size_t size = missing < most ? missing : most;
  try {
    // Within the capacity reserved for the declared total, so this never moves the bytes.
    bytes_.resize(room_start_ + size);
  } catch (...) {
    return nullptr;
  }
  *room = static_cast<uint32_t>(size);
  return bytes_.data() + room_start_;
}

bool FramedMessageAssembly::CommitRoom(uint32_t used) noexcept {
  const size_t end = room_start_ + used;
  if (end < bytes_.size()) bytes_.resize(end);
  return complete();
}

}  // namespace sealpipe
