// The platform contract: everything the core needs from the operating system, and nothing more.
//
// Two backends implement it: src/platform/win/ on Win32 (named pipes, DPAPI, CP_ACP) and
// src/platform/linux/ on Linux (Unix SOCK_SEQPACKET sockets, libsodium, UTF-8). The core
// includes no other OS header, so every behaviour the core relies on is written down here.
//
// The Linux pipes (linux/named_pipe.cpp lists their parts) keep every socket non-blocking: a
// transfer is tried first and polled for only when the kernel cannot finish it. A server
// instance waits in an epoll set of its own, where the shared listener is exclusive, so that a
// client wakes one waiting instance; CancelPipeIo makes that set readable for good (a client
// end is cancelled by shutting its connection down). Both ends check the peer's account with
// SO_PEERCRED, and a socket path longer than sun_path is reached through /proc/self/fd of its
// directory. Another Unix would need a replacement for the sock_diag netlink observer that
// WaitForPipe reads listen queues with, SOCK_SEQPACKET semantics (record boundaries, EOF told
// from an empty record), getpeereid or LOCAL_PEERCRED instead of SO_PEERCRED, and another
// directory-relative address than /proc/self/fd. The Linux backend's own parts live in namespace
// platform::linux_backend rather than platform::linux: GNU dialects (gnu++17, which a consumer
// or a tool may build with) predefine `linux` as the macro 1, which would break that name.
//
// Errors are Win32 error numbers on every platform. An operation returns 0 on success and
// the number otherwise; the Linux backend maps errno through one table (linux/error.cpp)
// and reports an errno without a Win32 counterpart as kApplicationErrorBit | errno.
//
// Nothing here throws. Every function is safe to call from any thread unless it says not.
#ifndef SEALPIPE_PLATFORM_PLATFORM_H_
#define SEALPIPE_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sealpipe::platform {

// Win32 error numbers the library prints or branches on.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorOutOfMemory = 14;
constexpr uint32_t kErrorGenFailure = 31;
// ERROR_NETNAME_DELETED, what Win32 reports for a connection its peer reset.
constexpr uint32_t kErrorConnectionReset = 64;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorPipeBusy = 231;
constexpr uint32_t kErrorNoData = 232;
constexpr uint32_t kErrorPipeNotConnected = 233;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorPipeConnected = 535;
constexpr uint32_t kErrorPipeListening = 536;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorTimeout = 1460;

// A time-out that never ends (INFINITE).
constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;
// Win32 reserves this bit for application-defined codes, so an errno carried in it can never
// be mistaken for one of the numbers above.
constexpr uint32_t kApplicationErrorBit = 0x20000000;

// ---------------------------------------------------------------------------------------------
// Pipe names

// The prefix every pipe path starts with (compared without regard to ASCII case).
constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";

// True when `name` is a pipe path the library is willing to hand to the OS: the prefix, then a
// non-empty own name without '/', without a NUL unit, and without a "." or ".." component
// between backslashes. Win32 would otherwise normalise "\\.\pipe\..\x" into a device or file
// path, and CreateFileW on a plain file name opens that file for writing. Shared by both
// backends so that they refuse exactly the same names (with kErrorInvalidName).
bool IsValidPipePath(const std::u16string& name) noexcept;

// ---------------------------------------------------------------------------------------------
// Pipe handles

// Move-only owner of one pipe end: a server instance or a client connection. Destroying or
// resetting it closes the end; Close() does the same explicitly. The owner decides when; the
// handle never closes itself behind its owner's back.
class PipeHandle {
 public:
  PipeHandle() noexcept = default;
  explicit PipeHandle(void* native) noexcept : native_(native) {}
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;
  PipeHandle(PipeHandle&& other) noexcept : native_(other.native_) { other.native_ = nullptr; }
  PipeHandle& operator=(PipeHandle&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.native_;
      other.native_ = nullptr;
    }
    return *this;
  }
  ~PipeHandle() { Close(); }

  bool IsValid() const noexcept { return native_ != nullptr; }
  void* native() const noexcept { return native_; }

  // Closes the end (CloseHandle on Win32). Safe to call twice; the second call does nothing.
  void Close() noexcept;

 private:
  void* native_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Server side

// Creates one server instance of the pipe `name`: duplex, message type, message read mode,
// blocking, up to 255 instances, 4096-byte buffers in each direction, default time-out,
// default security, remote clients rejected. On Linux the first instance of a name in this
// process binds and listens on the socket; later instances share that listener. A socket left
// behind by a dead server is replaced only after a connection attempt to it is refused; a live
// socket of another process gives kErrorAccessDenied. On Linux the name outlives its last
// instance by a short grace, so that clients queued between two instances are not dropped.
//
// With `first_instance` set the call fails with kErrorAccessDenied when the name already has an
// instance anywhere, this process included (FILE_FLAG_FIRST_PIPE_INSTANCE): a server uses it
// for its first instance so that it never shares a name it did not create.
//
// An instance may be reused: after DisconnectPipeInstance it can wait for the next client.
uint32_t CreatePipeInstance(const std::u16string& name, PipeHandle* instance,
                            bool first_instance = false) noexcept;

// Waits up to `timeout_ms` for a client to connect to `instance` (ConnectNamedPipe). Returns 0
// when a client connected during the call, kErrorPipeConnected when one connected between
// creation and this call, kErrorNoData when one connected, wrote and closed before this call
// (what it wrote is still readable), kErrorTimeout when none came in time,
// kErrorOperationAborted once CancelPipeIo was called on the instance, or another error
// (kErrorTooManyOpenFiles on Linux when the process is out of descriptors: the client stays
// queued, and a later call can take it).
//
// On Linux the wait also watches the socket file: when it or its directory was removed or
// replaced by something not ours, the listener binds again (within a second), without ever
// taking over a socket that another live process listens on.
uint32_t ConnectPipeInstance(PipeHandle& instance, uint32_t timeout_ms = kWaitInfinite) noexcept;

// How many clients of another user account ConnectPipeInstance refused on `instance` since the
// last call, which starts the count again. Always 0 on Win32, where the pipe's security admits
// or refuses a client before any server call sees it.
uint32_t TakeRefusedPeers(PipeHandle& instance) noexcept;

// Waits up to `timeout_ms` until everything written to the connected `pipe` has been read by
// its peer, or the peer has gone (FlushFileBuffers). kErrorTimeout when the time ran out.
uint32_t FlushPipe(PipeHandle& pipe, uint32_t timeout_ms = kWaitInfinite) noexcept;

// The process id of the client connected to the server instance `instance`
// (GetNamedPipeClientProcessId; on Linux SO_PEERCRED's pid, taken when the connection was
// accepted, so it names the process that connected even if that process has since passed the
// connection on or exited). 0 when unknown or when no client is connected. The server's handler
// reports it with each message; it names a process, it proves nothing about it.
uint32_t PipeClientProcessId(PipeHandle& instance) noexcept;

// Ends the connection of a server instance; the instance stays open (DisconnectNamedPipe) and
// may wait for another client. Win32 throws away what the client has not yet read of the
// instance's writes, so a server that answered flushes first; on Linux the client still reads
// it (see DisconnectKeepsUnreadWrites).
uint32_t DisconnectPipeInstance(PipeHandle& instance) noexcept;

// True when what a server instance wrote stays readable by its client after
// DisconnectPipeInstance (Linux: the records sit in the client's queue), so that an answer
// needs no FlushPipe; false on Win32.
bool DisconnectKeepsUnreadWrites() noexcept;

// Ends, from any thread, the wait or transfer in progress on `pipe` (ConnectPipeInstance,
// ReadPipe or ReadPipeOneWrite, WritePipe, FlushPipe), which then returns kErrorOperationAborted,
// and makes every later wait or transfer on it fail the same way. It is for a server that stops, or
// sheds a connection that sent nothing. The caller keeps `pipe` open until the call returns and
// until the thread it interrupts has returned from its own call. Closing is still the owner's.
void CancelPipeIo(PipeHandle& pipe) noexcept;

// Called once the server has closed, for good, the instances of `name` it created: the name
// disappears now, so that clients find no pipe (kErrorFileNotFound). Win32 removes a name with
// its last handle and does nothing here; on Linux it ends the listener's grace at once.
void RemovePipeName(const std::u16string& name) noexcept;

// True when every instance of a name waits on one queue of clients (Linux: one listening
// socket), which hands each client to whichever instance takes it first, so that an instance
// cannot tell a client of its own; false when each instance takes clients of its own (Win32).
bool PipeInstancesShareAQueue() noexcept;

// How many connections this process can hold at once, as far as the OS limits it: on Linux
// the descriptor limit (RLIMIT_NOFILE) less the descriptors each instance needs besides its
// connection; on Windows a large number. Servers size their pools below it.
uint32_t ConnectionBudget() noexcept;

// ---------------------------------------------------------------------------------------------
// Client side

// Opens the pipe `name` for reading and writing (CreateFileW, OPEN_EXISTING). The client end
// reads in byte mode: messages the server wrote run together. Gives kErrorFileNotFound when no
// server serves the name, kErrorPipeBusy when it cannot take another client right now,
// kErrorInvalidName for a name IsValidPipePath refuses. The handle supports the time-outs of
// ReadPipe, WritePipe and FlushPipe (overlapped on Win32). On Linux a server of another user
// account is refused with kErrorAccessDenied (SO_PEERCRED).
uint32_t OpenPipe(const std::u16string& name, PipeHandle* client) noexcept;

// True when a client end learns from the end of its connection whether the server read
// everything the client wrote: on Linux a server that closes with bytes of ours unread resets
// the connection, and the read that finds the end then gives kErrorConnectionReset instead of
// kErrorBrokenPipe. Win32 pipes end the same way either way, and a flush does not tell either:
// under Wine, senders whose requests a stopping server never read saw their FlushPipe succeed.
bool EndOfConnectionTellsUnreadBytes() noexcept;

// Waits up to `timeout_ms` until opening `name` can succeed, without taking a connection
// (WaitNamedPipeW). Returns 0 when it can, kErrorSemTimeout when the time ran out,
// kErrorFileNotFound at once when no server serves the name.
uint32_t WaitForPipe(const std::u16string& name, uint32_t timeout_ms) noexcept;

// ---------------------------------------------------------------------------------------------
// Either end

// Reads at most `size` bytes (ReadFile), waiting at most `timeout_ms` for them: kErrorTimeout
// when nothing arrived in time (the read is then abandoned; nothing is lost from the stream).
// `*bytes_read` is always set. On a server instance (message mode) a message larger than `size`
// gives its first `size` bytes with kErrorMoreData and the rest on the next reads. A zero-length
// message is a successful read of 0 bytes. After the peer has closed and everything it wrote has
// been read: kErrorBrokenPipe (Wine may say kErrorPipeNotConnected on a client end), or on a
// Linux client end kErrorConnectionReset when the peer closed with bytes of ours unread. On Linux a
// single socket record larger than `size` plus 64 KiB, which only a foreign writer sends, gives its
// first `size` bytes with ERROR_INVALID_DATA (13) and its rest is dropped.
uint32_t ReadPipe(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                  uint32_t timeout_ms = kWaitInfinite) noexcept;

// ReadPipe for a client that frames the server's messages itself: the read may end with the
// first of the server's writes it reaches instead of running later ones into it. A Linux client
// end then returns with the first socket record, so that a reply costs no receive beyond the
// one that brings it; ReadPipe would receive again to fill the buffer. A zero-length write still
// adds nothing and ends no read. Win32's ReadFile returns with what has arrived at once: there
// this is ReadPipe.
uint32_t ReadPipeOneWrite(PipeHandle& pipe, void* buffer, uint32_t size, uint32_t* bytes_read,
                          uint32_t timeout_ms = kWaitInfinite) noexcept;

// Writes `size` bytes (WriteFile), waiting at most `timeout_ms` for the peer to make room:
// kErrorTimeout when the time ran out, with `*bytes_written` saying what went out. `*bytes_written`
// is always set and may be less than `size` on success; callers loop. When the peer has gone:
// kErrorBrokenPipe on Linux, and on Windows when the peer closes during a blocked write; Windows
// says kErrorNoData (closed) or kErrorPipeNotConnected (disconnected) when it had gone before the
// write. On Linux a write larger than one socket record is sent as several records; a message-mode
// reader sees them as consecutive reads, as it would see a Win32 message larger than its buffer.
uint32_t WritePipe(PipeHandle& pipe, const void* data, uint32_t size, uint32_t* bytes_written,
                   uint32_t timeout_ms = kWaitInfinite) noexcept;

// ---------------------------------------------------------------------------------------------
// Sealing for the current user account

// Seals `size` bytes so that only a process of the same user account can open them
// (CryptProtectData, user scope, no entropy, description or prompt; on Linux libsodium
// crypto_secretbox under the user's key file). Sealing is randomised: the same input gives
// different blobs.
//
// AppendSealedForCurrentUser appends the blob to what `sealed` holds, so that a message can be
// sealed straight into its place in a larger buffer; `data` must not point into `sealed`, and
// on failure `sealed` holds exactly what it held before. SealForCurrentUser gives the blob
// alone, and leaves `sealed` empty on any failure.
bool AppendSealedForCurrentUser(const uint8_t* data, uint32_t size,
                                std::vector<uint8_t>& sealed) noexcept;
inline bool SealForCurrentUser(const uint8_t* data, uint32_t size,
                               std::vector<uint8_t>& sealed) noexcept {
  sealed.clear();
  return AppendSealedForCurrentUser(data, size, sealed);
}

// Seals bytes where they lie, for a sender that should not hold a second copy of a large
// message: `buffer` holds the bytes to seal from `plain_start` to its end, and from `start` to
// `plain_start` at least SealingHeadroom() bytes it no longer needs. On success `buffer` ends
// with their blob at `start` (it is resized to fit it, within its capacity when that leaves
// the blob's overhead beyond its end); on failure it is cut back to `start`. Where the sealing
// cannot seal in place (DPAPI) the blob is sealed beside and copied in.
bool SealInPlaceForCurrentUser(std::vector<uint8_t>& buffer, size_t start,
                               size_t plain_start) noexcept;
// What a blob holds before the sealed bytes' own place: 40 on Linux (nonce and MAC), 0 on Win32.
size_t SealingHeadroom() noexcept;

// False while the calling thread acts for another account than the process's (a Win32 thread
// that impersonates a client): a sealed credential kept for the process's account must then not
// be sent, and nothing sealed under the other account may be kept. Always true on Linux, whose
// key belongs to the process's user.
bool SealedBlobsMayBeKept() noexcept;

// Opens a blob sealed by SealForCurrentUser for the same user, into the capacity `opened`
// already has when it is enough. Returns false and leaves `opened` empty for a damaged blob,
// one sealed for another account, or any other failure.
bool OpenForCurrentUser(const uint8_t* data, uint32_t size, std::vector<uint8_t>& opened) noexcept;

// A number that changes whenever the key this process seals under changes, so that a blob kept
// for reuse (a sender's sealed credential) can be dropped once it would no longer open at a
// receiver that follows the key. Read it before sealing and keep it with the blob: a blob whose
// number differs from the current one is sealed again. On Linux the key file is followed: a
// key made again by another process is taken up within about a second, whether this process
// seals, opens or only asks here, at the cost of one lstat a second at most; until then, and
// while the file is missing or refused, the number stays. 0 while no key has been loaded yet.
// DPAPI keeps opening blobs sealed under the user's earlier master keys, so on Win32 a blob
// never goes stale and the number is always 0.
uint64_t SealingKeyGeneration() noexcept;

// Opens the same blobs without a buffer of the caller's, for a server that should not hold a
// second copy of a large message: where the sealing can open in place (libsodium) the opened
// bytes overwrite the blob's own bytes at `data`; where it cannot (DPAPI always allocates its
// output) they lie in the platform's block, which is wiped and freed as soon as `use` returns.
// On success `use` is called once with the opened bytes, which it may read only during the
// call, and must not throw; `data` no longer holds the blob afterwards. On failure (the cases
// of OpenForCurrentUser) `use` is not called and `data` is left as it was.
using OpenedBytesUse = void (*)(void* context, const uint8_t* opened, uint32_t size);
bool OpenInPlaceForCurrentUser(uint8_t* data, uint32_t size, OpenedBytesUse use,
                               void* context) noexcept;

// ---------------------------------------------------------------------------------------------
// Code pages: the ANSI code page (CP_ACP on Win32, UTF-8 on Linux) and UTF-16

// MultiByteToWideChar(CP_ACP, 0, ...): converts `ansi_size` bytes. With `wide` null (or
// `wide_capacity` 0) returns the number of units needed; otherwise writes at most
// `wide_capacity` units and returns the number written, or 0 on failure. Embedded zeros are
// converted like any other character. Invalid input becomes U+FFFD on Linux.
int AnsiToUtf16Units(const char* ansi, int ansi_size, char16_t* wide, int wide_capacity) noexcept;

// MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ...): AnsiToUtf16Units with the same sizing
// rule, except that input the code page cannot convert exactly gives 0 (query and conversion
// alike) instead of replacement characters. For names: two names that differ only in their
// invalid bytes would otherwise convert to one.
int AnsiToUtf16UnitsExact(const char* ansi, int ansi_size, char16_t* wide,
                          int wide_capacity) noexcept;

// WideCharToMultiByte(CP_ACP, 0, ...): converts `wide_size` units, with the same sizing rule.
// Characters the code page lacks become its default character; an unpaired surrogate becomes
// U+FFFD on Linux.
int Utf16ToAnsiBytes(const char16_t* wide, int wide_size, char* ansi, int ansi_capacity) noexcept;

// ---------------------------------------------------------------------------------------------
// Threads

// Starts a detached thread running entry(argument), default stack size. Returns 0, or the error
// that kept the thread from starting; `entry` then never runs and `argument` stays the
// caller's.
using ThreadEntry = void (*)(void* argument);
uint32_t StartDetachedThread(ThreadEntry entry, void* argument) noexcept;

// The calling thread's id (GetCurrentThreadId; gettid on Linux).
uint32_t CurrentThreadId() noexcept;

// ---------------------------------------------------------------------------------------------
// Process lifecycle
//
// Called by the library's one lifecycle chain (lifecycle/lifecycle.cpp) and by nothing else.

// Runs `prepare` before a fork() in the forking thread, and `parent` and `child` after it in
// the parent and in the child (pthread_atfork), so that the core can hold its locks across the
// fork and a child finds none held. Called once, when the library is loaded. True when the
// handlers will run; on Windows, which has no fork, nothing is registered and the answer is true.
bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// The backend's own process-wide state, across the same points, for all of its parts at once.
// BackendAtLoad makes whatever the fork hooks touch (it may throw std::bad_alloc; that state is
// then made on first use). The fork hooks run last before a fork and first after it: before,
// the backend's locks are taken; after, they are released, and in the child whatever belongs to
// the parent's threads is forgotten (on Linux: the parent's listeners, a nonce prefix).
// BackendAtExit removes what the process made that would outlive it (on Linux: its own socket
// files; on Windows: the events closed pipe ends keep for the next ones).
void BackendAtLoad();
void BackendBeforeFork() noexcept;
void BackendAfterForkInParent() noexcept;
void BackendAfterForkInChild() noexcept;
void BackendAtExit() noexcept;

// True while the process's exit is running the library's exit hooks after every other thread
// has been ended: on Windows, a DLL detached from an exiting process, where ExitProcess has
// already killed the other threads wherever they were (holding a lock, or woken by a condition
// variable but not yet past it), so that an exit hook waiting for one of them, or for a lock,
// a condition or an event one of them would have released, waits for good. False on Linux,
// where exit() runs the hooks with every thread still running, and for a DLL that is unloaded.
bool ExitHasEndedOtherThreads() noexcept;

// ---------------------------------------------------------------------------------------------
// Console

// Writes `size` bytes to standard output as one write, so that lines of different threads do
// not interleave, and returns once they are written (or the write failed). It may block for as
// long as the reader of stdout does not read, but then holds no lock that anything else waits
// for: once StandardOutputCanStall has said the stream can stall, the bytes go past the C
// library's buffer, straight to the stream, after whatever that buffer held. Exit flushes
// stdout under the buffer's lock, and would otherwise wait as long as the reader does.
// Formatting, queueing and the log hook are the core's (console/console.cpp).
void WriteStandardOutput(const char* data, size_t size) noexcept;

// True when a write to standard output can block for long: a pipe, a terminal or a socket.
// False for a regular file or a character device that never stalls (/dev/null, NUL).
bool StandardOutputCanStall() noexcept;

// Writes `size` bytes (a short note) to standard error, waiting at most `timeout_ms` for the
// stream to take them: false when it did not. On Windows the wait is not bounded.
bool WriteStandardErrorWithin(const char* data, size_t size, uint32_t timeout_ms) noexcept;

}  // namespace sealpipe::platform

#endif  // SEALPIPE_PLATFORM_PLATFORM_H_
