// The buffers of one large message, kept by a server between connections for whichever of its
// threads takes the next large request.
//
// A buffer of a message's size that is freed goes back to the kernel (malloc maps blocks that
// large on their own), and the next message faults in every page of a fresh one. Kept per
// thread, such buffers would add up with the threads that ever served a large message; kept
// here, there is at most one request buffer and one text buffer, and a thread takes them before
// it allocates: while N large requests are in hand the server holds no more than the N
// messages' own buffers (or the kept ones, when N is 0). The pool empties the cache when a
// thread waits a whole idle period without a client, and when a thread ends.
#ifndef SEALPIPE_SERVER_LARGE_BUFFER_CACHE_H_
#define SEALPIPE_SERVER_LARGE_BUFFER_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sealpipe {

class LargeBufferCache {
 public:
  // Swaps `storage` for the kept request buffer when that one holds at least `needed` bytes;
  // the bytes `storage` holds come along, and its own capacity is kept in exchange.
  void TakeRequestStorage(size_t needed, std::vector<uint8_t>& storage) noexcept;
  // The same for the text a request is converted into (its contents are not kept).
  void TakeText(size_t needed, std::string& text) noexcept;
  // Keeps the capacity of `storage` when it is larger than what is kept, and frees the smaller
  // of the two; `storage` is left empty either way.
  void KeepRequestStorage(std::vector<uint8_t>& storage) noexcept;
  void KeepText(std::string& text) noexcept;
  // Frees everything kept.
  void Release() noexcept;

 private:
  std::mutex lock_;
  std::vector<uint8_t> request_;
  std::string text_;
};

}  // namespace sealpipe

#endif  // SEALPIPE_SERVER_LARGE_BUFFER_CACHE_H_
