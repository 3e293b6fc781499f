#include "server/large_buffer_cache.h"

#include <utility>

namespace sealpipe {
namespace {

// What the thread hands over goes into the cache, and the smaller of the two comes back out to
// be freed after the lock is left: giving a message's pages back to the kernel takes a while.
template <typename Buffer>
void KeepLarger(std::mutex& lock, Buffer& kept, Buffer& offered) noexcept {
  offered.clear();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (offered.capacity() > kept.capacity()) kept.swap(offered);
  }
  Buffer().swap(offered);
}

// Swapping moves no bytes and cannot throw; what the thread had assembled so far (a header's
// first read) is copied into the capacity it gets, which holds more than that.
template <typename Buffer>
void TakeIfLargeEnough(std::mutex& lock, Buffer& kept, size_t needed, Buffer& buffer) noexcept {
  std::lock_guard<std::mutex> guard(lock);
  if (kept.capacity() < needed || kept.capacity() <= buffer.capacity()) return;
  kept.assign(buffer.begin(), buffer.end());
  kept.swap(buffer);
  kept.clear();
}

}  // namespace

void LargeBufferCache::TakeRequestStorage(size_t needed, std::vector<uint8_t>& storage) noexcept {
  TakeIfLargeEnough(lock_, request_, needed, storage);
}

void LargeBufferCache::TakeText(size_t needed, std::string& text) noexcept {
  TakeIfLargeEnough(lock_, text_, needed, text);
}

void LargeBufferCache::KeepRequestStorage(std::vector<uint8_t>& storage) noexcept {
  KeepLarger(lock_, request_, storage);
}

void LargeBufferCache::KeepText(std::string& text) noexcept { KeepLarger(lock_, text_, text); }

void LargeBufferCache::Release() noexcept {
  std::vector<uint8_t> request;
  std::string text;
  {
    std::lock_guard<std::mutex> guard(lock_);
    request.swap(request_);
    text.swap(text_);
  }
}

}  // namespace sealpipe
