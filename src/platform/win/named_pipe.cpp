// Win32 named pipes: the server instances of the listener and the client connections.
//
// Every end is opened for overlapped I/O. A blocking call then becomes "start the operation,
// wait for its event or the end's cancel event for at most the time-out, and if the wait ended
// first, cancel the operation and wait for it to be over". The last step matters: the
// OVERLAPPED lives on the caller's stack, and Win32 writes to it until the operation is done.
#include <windows.h>

#include <atomic>
#include <new>

#include "platform/platform.h"
#include "platform/win/pipe_end.h"

namespace sealpipe::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

// Matches the request and reply sizes the core reads with; a larger write blocks until the peer
// has read enough of it, which is what keeps a slow reader from growing the kernel's queue.
constexpr DWORD kPipeBufferSize = 4096;

// After a flush's deadline has passed, its cancellation is repeated this often until the flush
// has returned: the first one may come before the flush has reached the pipe.
constexpr DWORD kFlushCancelPeriodMs = 10;

// How long CancelPipeIo keeps cancelling a flush that has not returned yet. A flush that has
// reached the pipe returns within microseconds of the first cancellation.
constexpr ULONGLONG kFlushCancelLimitMs = 5000;

const wchar_t* WideName(const std::u16string& name) noexcept {
  return reinterpret_cast<const wchar_t*>(name.c_str());
}

// A failed call that leaves no error behind must still not read as success to the caller.
uint32_t LastErrorOfFailedCall() noexcept {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

void DestroyEnd(PipeEnd* end) noexcept {
  if (end->handle != INVALID_HANDLE_VALUE) CloseHandle(end->handle);
  if (end->cancel_event != nullptr) CloseHandle(end->cancel_event);
  if (end->read_event != nullptr) CloseHandle(end->read_event);
  if (end->write_event != nullptr) CloseHandle(end->write_event);
  delete end;
}

// Closed ends, without their pipe, kept with their events for the next ends of the process.
// Under Wine every event made or closed is a round trip to the wineserver, six per exchange
// of a client that sends one message per connection; a spare end costs none. A slot holds a
// spare end, nothing, or RetiredSlot() once RetireSpareEnds has run, so that an end closed
// after it closes its own events instead of leaving them to a library being unloaded.
std::atomic<PipeEnd*> spare_ends[kSpareEndSlots] = {};
alignas(PipeEnd) char retired_slot_tag;

PipeEnd* RetiredSlot() noexcept { return reinterpret_cast<PipeEnd*>(&retired_slot_tag); }

PipeEnd* TakeSpareEnd() noexcept {
  for (std::atomic<PipeEnd*>& slot : spare_ends) {
    PipeEnd* end = slot.load(std::memory_order_relaxed);
    if (end == nullptr || end == RetiredSlot()) continue;
    if (slot.compare_exchange_strong(end, nullptr, std::memory_order_acquire)) return end;
  }
  return nullptr;
}

// Takes `end` (its pipe already closed) over as a spare, or says why not by returning false:
// the end still has a user, its cancel event cannot be reset, or there is no free slot.
bool KeepSpareEnd(PipeEnd* end) noexcept {
  if (end->users.load() != 0 || end->flushing.load() != 0) return false;
  // The next end must not start cancelled: the flag and the event both go back. The read and
  // write events need nothing, as every operation resets its event when it starts, and none is
  // pending once an operation has returned.
  if (end->cancelled.load()) {
    if (!ResetEvent(end->cancel_event)) return false;
    end->cancelled.store(false);
  }
  for (std::atomic<PipeEnd*>& slot : spare_ends) {
    PipeEnd* empty = nullptr;
    if (slot.compare_exchange_strong(empty, end, std::memory_order_release)) return true;
    if (empty == RetiredSlot()) return false;
  }
  return false;
}

// Counts a thread inside an operation or a cancellation of an end, for KeepSpareEnd.
class EndUse {
 public:
  explicit EndUse(PipeEnd* end) noexcept : end_(end) { end_->users.fetch_add(1); }
  ~EndUse() { end_->users.fetch_sub(1); }
  EndUse(const EndUse&) = delete;
  EndUse& operator=(const EndUse&) = delete;

 private:
  PipeEnd* end_;
};

// Takes `handle` over: on failure it is closed, and `pipe` is left as it was.
uint32_t AdoptHandle(HANDLE handle, PipeHandle* pipe) noexcept {
  PipeEnd* end = TakeSpareEnd();
  if (end != nullptr) {
    end->handle = handle;
    *pipe = PipeHandle(end);
    return kErrorSuccess;
  }
  end = new (std::nothrow) PipeEnd;
  if (end == nullptr) {
    CloseHandle(handle);
    return kErrorNotEnoughMemory;
  }
  end->handle = handle;
  end->cancel_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  end->read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  end->write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (end->cancel_event == nullptr || end->read_event == nullptr || end->write_event == nullptr) {
    const uint32_t error = LastErrorOfFailedCall();
    DestroyEnd(end);
    return error;
  }
  *pipe = PipeHandle(end);
  return kErrorSuccess;
}

bool IsCancelled(const PipeEnd* end) noexcept { return end->cancelled.load(); }

// Called only once the operation is over or cancelled. Waiting all the same costs nothing then,
// and covers a status that is written a moment after the event is set.
uint32_t CollectResult(PipeEnd* end, OVERLAPPED* overlapped, DWORD* transferred) noexcept {
  if (GetOverlappedResult(end->handle, overlapped, transferred, TRUE)) return kErrorSuccess;
  // ERROR_MORE_DATA is a partial success: `transferred` holds the first part of the message.
  return LastErrorOfFailedCall();
}

// Completes an overlapped operation that `started` (the result of the call that began it, with
// its error still in GetLastError). Returns its result, kErrorTimeout when `timeout_ms` ran out
// first, or kErrorOperationAborted after CancelPipeIo. Nothing is pending on `overlapped` when
// this returns.
uint32_t FinishIo(PipeEnd* end, OVERLAPPED* overlapped, BOOL started, DWORD timeout_ms,
                  DWORD* transferred) noexcept {
  *transferred = 0;
  const DWORD error = started ? ERROR_SUCCESS : GetLastError();
  if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
    return CollectResult(end, overlapped, transferred);
  }
  if (error != ERROR_IO_PENDING) return error;

  HANDLE waits[2] = {overlapped->hEvent, end->cancel_event};
  const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
  if (woken == WAIT_OBJECT_0) return CollectResult(end, overlapped, transferred);
  const uint32_t wait_error = woken == WAIT_FAILED ? LastErrorOfFailedCall() : kErrorSuccess;

  CancelIoEx(end->handle, overlapped);
  // The operation may have completed while it was being cancelled. After a time-out its result
  // stands, so that bytes it read are handed over rather than lost.
  const uint32_t outcome = CollectResult(end, overlapped, transferred);
  if (woken == WAIT_OBJECT_0 + 1 || IsCancelled(end)) return kErrorOperationAborted;
  if (woken == WAIT_TIMEOUT) return outcome == ERROR_OPERATION_ABORTED ? kErrorTimeout : outcome;
  return wait_error;
}

// Runs one overlapped operation on `pipe`: `start(handle, overlapped)` begins it, with the
// end's `event` (one per direction) to signal its completion. `*transferred` is always set.
template <typename Start>
uint32_t RunOverlapped(PipeHandle& pipe, HANDLE PipeEnd::*event, DWORD timeout_ms,
                       DWORD* transferred, Start start) noexcept {
  *transferred = 0;
  PipeEnd* end = EndOf(pipe);
  if (end == nullptr) return ERROR_INVALID_HANDLE;
  const EndUse use(end);
  if (IsCancelled(end)) return kErrorOperationAborted;
  // ReadFile, WriteFile and ConnectNamedPipe reset the event themselves before they start.
  OVERLAPPED overlapped = {};
  overlapped.hEvent = end->*event;
  const BOOL started = start(end->handle, &overlapped);
  return FinishIo(end, &overlapped, started, timeout_ms, transferred);
}

// Bounds a FlushFileBuffers, which Win32 offers only as a blocking call, even on an overlapped
// handle. A timer of the system thread pool cancels the calling thread's flush once the deadline
// has passed, and again every kFlushCancelPeriodMs until Stop(). It asks for the thread's own
// I/O first (CancelSynchronousIo); only when that finds nothing does it cancel all I/O on the
// end (CancelIoEx), in case the system does not count a flush on an overlapped handle as
// synchronous, so a read in progress on another thread is cut short only in that case. Stop()
// also waits for a callback in progress, so no code of this library runs on a pool thread once
// FlushPipe has returned and the library may be unloaded right away. The pool's threads are the
// system's, started and kept by it, and touch nothing of ours after Stop().
class FlushDeadline {
 public:
  FlushDeadline(const FlushDeadline&) = delete;
  FlushDeadline& operator=(const FlushDeadline&) = delete;
  ~FlushDeadline() {
    Stop();
    if (timer_ != nullptr) CloseThreadpoolTimer(timer_);
    if (thread_ != nullptr) CloseHandle(thread_);
  }

  explicit FlushDeadline(HANDLE pipe) noexcept : pipe_(pipe) {}

  uint32_t Start(DWORD timeout_ms) noexcept {
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread_,
                         THREAD_TERMINATE, FALSE, 0)) {
      thread_ = nullptr;
      return LastErrorOfFailedCall();
    }
    timer_ = CreateThreadpoolTimer(&FlushDeadline::OnDeadline, this, nullptr);
    if (timer_ == nullptr) return LastErrorOfFailedCall();
    // A negative due time is relative, in 100-nanosecond units.
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(timeout_ms) * 10000);
    FILETIME due_time;
    due_time.dwLowDateTime = due.LowPart;
    due_time.dwHighDateTime = due.HighPart;
    SetThreadpoolTimer(timer_, &due_time, kFlushCancelPeriodMs, 0);
    return kErrorSuccess;
  }

  void Stop() noexcept {
    if (timer_ == nullptr) return;
    SetThreadpoolTimer(timer_, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer_, TRUE);
  }

  bool Expired() const noexcept { return expired_.load(); }

 private:
  static VOID CALLBACK OnDeadline(PTP_CALLBACK_INSTANCE /*instance*/, PVOID context,
                                  PTP_TIMER /*timer*/) {
    auto* self = static_cast<FlushDeadline*>(context);
    self->expired_.store(true);
    if (!CancelSynchronousIo(self->thread_)) CancelIoEx(self->pipe_, nullptr);
  }

  HANDLE pipe_;
  HANDLE thread_ = nullptr;
  PTP_TIMER timer_ = nullptr;
  std::atomic<bool> expired_{false};
};

}  // namespace

void PipeHandle::Close() noexcept {
  if (native_ == nullptr) return;
  PipeEnd* end = static_cast<PipeEnd*>(native_);
  native_ = nullptr;
  CloseHandle(end->handle);
  end->handle = INVALID_HANDLE_VALUE;
  if (!KeepSpareEnd(end)) DestroyEnd(end);
}

void RetireSpareEnds() noexcept {
  for (std::atomic<PipeEnd*>& slot : spare_ends) {
    PipeEnd* end = slot.exchange(RetiredSlot(), std::memory_order_acquire);
    if (end != nullptr && end != RetiredSlot()) DestroyEnd(end);
  }
}

uint32_t CreatePipeInstance(const std::u16string& name, PipeHandle* instance,
                            bool first_instance) noexcept {
  if (instance == nullptr) return kErrorInvalidParameter;
  if (!IsValidPipePath(name)) return kErrorInvalidName;
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first_instance) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  // Remote clients are refused because these pipes only ever join processes of one desktop;
  // without the flag a pipe is reachable over SMB by anyone the default DACL lets in.
  HANDLE handle = CreateNamedPipeW(
      WideName(name), open_mode,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastErrorOfFailedCall();
  if (first_instance) {
    // Wine (8.0) ignores FILE_FLAG_FIRST_PIPE_INSTANCE. An instance count above one right
    // after creation means the name was someone else's; two servers starting at the same moment
    // may then both refuse, which is the safe way to lose that race.
    DWORD instances = 0;
    if (!GetNamedPipeHandleStateW(handle, nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
      const uint32_t error = LastErrorOfFailedCall();
      CloseHandle(handle);
      return error;
    }
    if (instances > 1) {
      CloseHandle(handle);
      return kErrorAccessDenied;
    }
  }
  return AdoptHandle(handle, instance);
}

uint32_t ConnectPipeInstance(PipeHandle& instance, uint32_t timeout_ms) noexcept {
  // A client may have opened the instance between its creation and this call. Windows then
  // fails with ERROR_PIPE_CONNECTED (still a usable connection), or with ERROR_NO_DATA when
  // that client has already written and closed; its bytes stay readable, so both codes pass
  // through unchanged for the caller to decide.
  DWORD unused = 0;
  return RunOverlapped(
      instance, &PipeEnd::read_event, timeout_ms, &unused,
      [](HANDLE handle, OVERLAPPED* overlapped) { return ConnectNamedPipe(handle, overlapped); });
}

uint32_t FlushPipe(PipeHandle& pipe, uint32_t timeout_ms) noexcept {
  PipeEnd* end = EndOf(pipe);
  if (end == nullptr) return ERROR_INVALID_HANDLE;
  const EndUse use(end);
  FlushDeadline deadline(end->handle);
  if (timeout_ms != kWaitInfinite) {
    const uint32_t error = deadline.Start(timeout_ms);
    if (error != kErrorSuccess) return error;
  }
  // Counted before the cancel check: CancelPipeIo sets the flag before it looks at the count,
  // so either this thread sees the flag or CancelPipeIo sees this flush and cancels it.
  end->flushing.fetch_add(1);
  BOOL flushed = FALSE;
  DWORD error = ERROR_OPERATION_ABORTED;
  if (!IsCancelled(end)) {
    flushed = FlushFileBuffers(end->handle);
    error = flushed ? ERROR_SUCCESS : GetLastError();
  }
  end->flushing.fetch_sub(1);
  deadline.Stop();
  if (flushed) return kErrorSuccess;
  if (error == ERROR_OPERATION_ABORTED) {
    if (IsCancelled(end)) return kErrorOperationAborted;
    if (deadline.Expired()) return kErrorTimeout;
  }
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

uint32_t DisconnectPipeInstance(PipeHandle& instance) noexcept {
  PipeEnd* end = EndOf(instance);
  if (end == nullptr) return ERROR_INVALID_HANDLE;
  if (DisconnectNamedPipe(end->handle)) return kErrorSuccess;
  return LastErrorOfFailedCall();
}

uint32_t PipeClientProcessId(PipeHandle& instance) noexcept {
  const PipeEnd* end = EndOf(instance);
  ULONG process = 0;
  if (end == nullptr || !GetNamedPipeClientProcessId(end->handle, &process)) return 0;
  return process;
}

uint32_t OpenPipe(const std::u16string& name, PipeHandle* client) noexcept {
  if (client == nullptr) return kErrorInvalidParameter;
  // CreateFileW normalises "\\.\pipe\..\C:\x" into a path to a file, and it opens an existing
  // file for writing just as it opens a pipe. The name is therefore checked before Win32 sees
  // it, never after.
  if (!IsValidPipePath(name)) return kErrorInvalidName;
  HANDLE handle = CreateFileW(WideName(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastErrorOfFailedCall();
  return AdoptHandle(handle, client);
}

uint32_t WaitForPipe(const std::u16string& name, uint32_t timeout_ms) noexcept {
  if (!IsValidPipePath(name)) return kErrorInvalidName;
  // Success only means an instance was free at that moment; another client can take it before
  // the caller's CreateFileW, which then fails with ERROR_PIPE_BUSY again.
  if (WaitNamedPipeW(WideName(name), timeout_ms)) return kErrorSuccess;
  return LastErrorOfFailedCall();
}

// A read that times out is cancelled before it has taken anything: Win32 (and Wine, where this
// is checked by the tests) completes a pending pipe read whole, with the bytes of one message
// or none, so the next read starts where the abandoned one would have.
uint32_t ReadPipe(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                  uint32_t timeout_ms) noexcept {
  DWORD delivered = 0;
  const uint32_t result =
      RunOverlapped(pipe, &PipeEnd::read_event, timeout_ms, &delivered,
                    [&](HANDLE handle, OVERLAPPED* overlapped) {
                      return ReadFile(handle, buffer, size, nullptr, overlapped);
                    });
  if (bytes_read != nullptr) *bytes_read = delivered;
  return result;
}

uint32_t ReadPipeOneWrite(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                          uint32_t timeout_ms) noexcept {
  return ReadPipe(pipe, buffer, size, bytes_read, timeout_ms);
}

// A write that times out reports what the peer can still read of it. Wine drops a cancelled
// write whole, so that is 0; Windows may have handed on part of a large message.
uint32_t WritePipe(PipeHandle& pipe, const void* data, uint32_t size, uint32_t* bytes_written,
                   uint32_t timeout_ms) noexcept {
  DWORD accepted = 0;
  const uint32_t result = RunOverlapped(pipe, &PipeEnd::write_event, timeout_ms, &accepted,
                                        [&](HANDLE handle, OVERLAPPED* overlapped) {
                                          return WriteFile(handle, data, size, nullptr, overlapped);
                                        });
  if (bytes_written != nullptr) *bytes_written = accepted;
  return result;
}

void CancelPipeIo(PipeHandle& pipe) noexcept {
  PipeEnd* end = EndOf(pipe);
  if (end == nullptr) return;
  const EndUse use(end);
  end->cancelled.store(true);
  SetEvent(end->cancel_event);
  // Overlapped waits end on the event; a flush is blocked inside Win32 and only a cancellation
  // of its I/O ends it. It may not have reached the pipe yet when the first one is sent.
  CancelIoEx(end->handle, nullptr);
  const ULONGLONG give_up = GetTickCount64() + kFlushCancelLimitMs;
  while (end->flushing.load() > 0 && GetTickCount64() < give_up) {
    Sleep(1);
    CancelIoEx(end->handle, nullptr);
  }
}

void RemovePipeName(const std::u16string& /*name*/) noexcept {}

// Windows limits a process by its handle table (about 16 million handles), not by a small
// per-process descriptor limit; each connection here holds four handles, and at most
// kSpareEndSlots closed ends keep their three events.
uint32_t ConnectionBudget() noexcept { return 1u << 20; }

}  // namespace sealpipe::platform
