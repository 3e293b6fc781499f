// A client end driven straight through the platform layer, for tests that must control how a
// request is cut into writes, when the client closes, or what it reads back.
#ifndef SEALPIPE_TESTS_SUPPORT_RAW_PIPE_CLIENT_H_
#define SEALPIPE_TESTS_SUPPORT_RAW_PIPE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/generous_wait.h"

namespace sealpipe::test {

// Opens `name` like platform::OpenPipe, but rides out the moments a server has no free instance:
// the pipe not existing yet (a listener thread that has not created its first instance) and every
// instance busy (a listener between two connections). Any other error, or the time-out, is
// returned as it is.
uint32_t OpenWhenServed(const std::u16string& name, platform::PipeHandle* pipe,
                        std::chrono::milliseconds timeout = kGenerousWait);

// Writes `bytes` as consecutive writes of the given sizes, each written whole (looping on short
// writes); whatever the sizes leave over goes in one last write. With no sizes it is one write.
// Returns the first error.
uint32_t WriteInPieces(platform::PipeHandle& pipe, const std::vector<uint8_t>& bytes,
                       const std::vector<uint32_t>& piece_sizes = {});

// One request as a short-lived client sends it: open (OpenWhenServed), write in pieces, close at
// once. Returns the first error.
uint32_t SendAndClose(const std::u16string& name, const std::vector<uint8_t>& bytes,
                      const std::vector<uint32_t>& piece_sizes = {});

// What a reader got before its pipe failed.
struct ReadToEnd {
  std::vector<uint8_t> bytes;
  // The error of the read that ended it (never 0 or kErrorMoreData).
  uint32_t final_error = 0;
  // Reads that succeeded with no bytes on the way.
  uint32_t empty_reads = 0;
};

// Reads until a read fails, the peer's close included. Stops after a large number of empty reads
// in a row, so that a backend that reports a closed peer as endless 0-byte successes cannot hang
// the test; final_error is then 0.
ReadToEnd ReadUntilFailure(platform::PipeHandle& pipe);

// ReadUntilFailure with a time-out, for a test that expects the peer to close: it takes over
// `pipe` and reads on a thread of its own. When the time runs out first, timed_out is set and
// the pipe stays with that thread, still blocked in its read (closing it under the read would
// be a race); the test has failed by then anyway.
struct BoundedRead {
  ReadToEnd read;
  bool timed_out = false;
};
BoundedRead ReadUntilFailureWithin(platform::PipeHandle pipe,
                                   std::chrono::milliseconds timeout = kGenerousWait);

// True for the errors a reader sees once its peer has closed or disconnected: broken pipe, and
// on Wine's client ends "pipe not connected".
bool IsPeerGone(uint32_t error);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_RAW_PIPE_CLIENT_H_
