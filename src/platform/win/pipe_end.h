// What a PipeHandle owns on Win32: the pipe end and the events its waits need. Shared by the
// backend and the tests that ask Win32 about the pipe behind a PipeHandle.
#ifndef SEALPIPE_PLATFORM_WIN_PIPE_END_H_
#define SEALPIPE_PLATFORM_WIN_PIPE_END_H_

#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace sealpipe::platform {

struct PipeEnd {
  // The pipe end itself, opened for overlapped I/O so that every wait can end early.
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Manual-reset and never reset while the end is open: once CancelPipeIo has set it, every
  // wait on this end ends at once. Reset only when the events pass to the next end.
  HANDLE cancel_event = nullptr;
  // Set by CancelPipeIo just before the event. Operations check it before they start, which
  // under Wine spares each of them a round trip to the wineserver that asking the event costs.
  std::atomic<bool> cancelled{false};
  // One event per direction, so that a read (or a connection wait) and a write may be in
  // progress on one end at the same time; two reads at once on one end are not supported.
  HANDLE read_event = nullptr;
  HANDLE write_event = nullptr;
  // Threads inside FlushFileBuffers on this end. That call cannot wait on the cancel event, so
  // CancelPipeIo keeps cancelling until none is left.
  std::atomic<int> flushing{0};
  // Threads inside an operation or a cancellation of this end. An end closed while one is
  // still there (a caller's race) keeps its events to itself: they may still be waited on.
  std::atomic<int> users{0};
};

inline PipeEnd* EndOf(const PipeHandle& pipe) noexcept {
  return static_cast<PipeEnd*>(pipe.native());
}

// The Win32 handle behind `pipe`, or INVALID_HANDLE_VALUE for an empty PipeHandle.
inline HANDLE SystemHandleOf(const PipeHandle& pipe) noexcept {
  const PipeEnd* end = EndOf(pipe);
  return end != nullptr ? end->handle : INVALID_HANDLE_VALUE;
}

// How many closed ends at most keep their events for the next ends of the process.
constexpr size_t kSpareEndSlots = 32;

// Closes the events that closed ends left for the next ones, and makes ends closed from now on
// close theirs. Called when the library is unloaded or the process exits.
void RetireSpareEnds() noexcept;

}  // namespace sealpipe::platform

#endif  // SEALPIPE_PLATFORM_WIN_PIPE_END_H_
