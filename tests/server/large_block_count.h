// Blocks of a message's size that operator new made on the calling thread while it counted.
// This program replaces operator new to count them; everything else it does is malloc's.
#ifndef SEALPIPE_TESTS_SERVER_LARGE_BLOCK_COUNT_H_
#define SEALPIPE_TESTS_SERVER_LARGE_BLOCK_COUNT_H_

#include <cstddef>

namespace sealpipe::test {

constexpr size_t kLargeBlock = 1024 * 1024;

// False where this program cannot replace operator new (ThreadSanitizer builds).
bool LargeBlocksAreCounted();
// Starts counting on this thread, from zero.
void StartCountingLargeBlocks();
// Stops, and says how many there were.
int StopCountingLargeBlocks();
// How many so far, counting on.
int LargeBlocksSoFar();
// What the replaced operator new calls for each block.
void CountBlock(std::size_t size);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SERVER_LARGE_BLOCK_COUNT_H_
