// In a file of its own: inlined beside its callers, the replaced operators would make the
// compiler see a free of what new returned.
#include "server/large_block_count.h"

#include <cstdlib>
#include <new>

// ThreadSanitizer's runtime defines operator new itself, for good: nothing is counted there.
#if defined(__SANITIZE_THREAD__)
#define SEALPIPE_COUNTS_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SEALPIPE_COUNTS_LARGE_BLOCKS 0
#endif
#endif
#if !defined(SEALPIPE_COUNTS_LARGE_BLOCKS)
#define SEALPIPE_COUNTS_LARGE_BLOCKS 1
#endif

namespace sealpipe::test {
namespace {

thread_local bool counting = false;
thread_local int large_blocks = 0;

}  // namespace

void CountBlock(std::size_t size) {
  if (counting && size >= kLargeBlock) ++large_blocks;
}

void StartCountingLargeBlocks() {
  large_blocks = 0;
  counting = true;
}

int StopCountingLargeBlocks() {
  counting = false;
  return large_blocks;
}

int LargeBlocksSoFar() { return large_blocks; }

bool LargeBlocksAreCounted() { return SEALPIPE_COUNTS_LARGE_BLOCKS != 0; }

}  // namespace sealpipe::test

#if SEALPIPE_COUNTS_LARGE_BLOCKS
void* operator new(std::size_t size) {
  sealpipe::test::CountBlock(size);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#endif
