// Win32-only checks of the named-pipe backend: what the system itself reports about the pipes
// the library creates and opens, and paths that Win32 would resolve to something other than a
// pipe. The behaviour both backends share is checked in the platform conformance suite.
#if defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/pipe_test_helpers.h"
#include "platform/platform.h"
#include "platform/win/pipe_end.h"
#include "support/test_pipe_name.h"

namespace sealpipe::platform {
namespace {

std::u16string ToU16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// A file in the temporary directory that exists for the lifetime of the object.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::wstring& tag) {
    wchar_t directory[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH) return;
    path_ = std::wstring(directory, length) + L"sealpipe-" + tag + L"-" +
            std::to_wstring(GetCurrentProcessId()) + L".txt";
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      path_.clear();
      return;
    }
    CloseHandle(file);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }

  bool Exists() const { return !path_.empty(); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

struct PipeInfo {
  DWORD flags = 0;
  DWORD out_buffer = 0;
  DWORD in_buffer = 0;
  DWORD max_instances = 0;
  DWORD state = 0;
};

PipeInfo QueryPipe(const PipeHandle& pipe) {
  PipeInfo info;
  HANDLE handle = SystemHandleOf(pipe);
  EXPECT_TRUE(
      GetNamedPipeInfo(handle, &info.flags, &info.out_buffer, &info.in_buffer, &info.max_instances))
      << GetLastError();
  EXPECT_TRUE(GetNamedPipeHandleStateW(handle, &info.state, nullptr, nullptr, nullptr, nullptr, 0))
      << GetLastError();
  return info;
}

// Wine records "unlimited" as the largest DWORD instead of the 255 that Windows reports back.
bool IsUnlimitedInstances(DWORD max_instances) {
  return max_instances == PIPE_UNLIMITED_INSTANCES || max_instances == MAXDWORD;
}

TEST(WinNamedPipe, ServerInstanceIsMessagePipeWithFixedBuffers) {
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(test::UniquePipeName16("info"), &instance), kErrorSuccess);
  ASSERT_TRUE(instance.IsValid());
  ASSERT_NE(SystemHandleOf(instance), INVALID_HANDLE_VALUE);

  const PipeInfo info = QueryPipe(instance);
  EXPECT_EQ(info.flags & PIPE_SERVER_END, static_cast<DWORD>(PIPE_SERVER_END));
  EXPECT_EQ(info.flags & PIPE_TYPE_MESSAGE, static_cast<DWORD>(PIPE_TYPE_MESSAGE));
  EXPECT_EQ(info.out_buffer, 4096u);
  EXPECT_EQ(info.in_buffer, 4096u);
  EXPECT_TRUE(IsUnlimitedInstances(info.max_instances)) << info.max_instances;
  EXPECT_EQ(info.state & PIPE_READMODE_MESSAGE, static_cast<DWORD>(PIPE_READMODE_MESSAGE));
  EXPECT_EQ(info.state & PIPE_NOWAIT, 0u);
}

TEST(WinNamedPipe, ClientEndReadsInByteMode) {
  const std::u16string name = test::UniquePipeName16("client-mode");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance), kErrorSuccess);
  PipeHandle client;
  ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
  ASSERT_TRUE(client.IsValid());

  const PipeInfo info = QueryPipe(client);
  EXPECT_EQ(info.flags & PIPE_SERVER_END, 0u);
  EXPECT_EQ(info.flags & PIPE_TYPE_MESSAGE, static_cast<DWORD>(PIPE_TYPE_MESSAGE));
  EXPECT_EQ(info.state & PIPE_READMODE_MESSAGE, 0u);
  EXPECT_EQ(info.state & PIPE_NOWAIT, 0u);
}

TEST(WinNamedPipe, SecondInstanceOfTheSameNameIsAllowed) {
  const std::u16string name = test::UniquePipeName16("instances");
  PipeHandle first;
  PipeHandle second;
  ASSERT_EQ(CreatePipeInstance(name, &first), kErrorSuccess);
  ASSERT_EQ(CreatePipeInstance(name, &second), kErrorSuccess);
  EXPECT_NE(SystemHandleOf(first), SystemHandleOf(second));
}

// "\\.\pipe\..\C:\x" leaves the pipe namespace: Win32 resolves it to the file C:\x, and
// CreateFileW opens that file for reading and writing like a pipe.
TEST(WinNamedPipe, PathEscapingThePipeNamespaceNeverReachesAFile) {
  TemporaryFile target(L"escape");
  ASSERT_TRUE(target.Exists());
  const std::wstring escape = std::wstring(L"\\\\.\\pipe\\..\\") + target.path();

  // The premise: this system does resolve the path to the file.
  HANDLE raw = CreateFileW(escape.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "this system does not resolve " << std::string(escape.begin(), escape.end())
                 << " (error " << GetLastError() << ")";
  }
  EXPECT_EQ(GetFileType(raw), static_cast<DWORD>(FILE_TYPE_DISK));
  CloseHandle(raw);

  PipeHandle client;
  EXPECT_EQ(OpenPipe(ToU16(escape), &client), kErrorInvalidName);
  EXPECT_FALSE(client.IsValid());
  EXPECT_EQ(WaitForPipe(ToU16(escape), 0), kErrorInvalidName);
  PipeHandle instance;
  EXPECT_EQ(CreatePipeInstance(ToU16(escape), &instance), kErrorInvalidName);
  EXPECT_FALSE(instance.IsValid());
}

// A failed open or create must leave the handle empty, never INVALID_HANDLE_VALUE: the owner
// would otherwise call CloseHandle on it and IsValid() would lie.
TEST(WinNamedPipe, FailedOpenOrCreateLeavesHandleEmpty) {
  const std::u16string absent = test::UniquePipeName16("absent");
  const std::u16string invalid = test::Ascii16("\\\\.\\pipe\\");

  struct Case {
    const char* what;
    bool create;
    std::u16string name;
    uint32_t expected;
  };
  const Case cases[] = {
      {"open a name nobody serves", false, absent, kErrorFileNotFound},
      {"open an empty own name", false, invalid, kErrorInvalidName},
      {"create an empty own name", true, invalid, kErrorInvalidName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeHandle handle;
    const uint32_t result =
        c.create ? CreatePipeInstance(c.name, &handle) : OpenPipe(c.name, &handle);
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(handle.IsValid());
    EXPECT_EQ(handle.native(), nullptr);
  }
}

TEST(WinNamedPipe, CloseReleasesTheSystemHandle) {
  const std::u16string name = test::UniquePipeName16("close");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance), kErrorSuccess);
  HANDLE native = SystemHandleOf(instance);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(native, &flags));

  instance.Close();
  EXPECT_FALSE(instance.IsValid());
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(GetHandleInformation(native, &flags));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // With its only instance closed the name is gone.
  PipeHandle client;
  EXPECT_EQ(OpenPipe(name, &client), kErrorFileNotFound);
}

// ---------------------------------------------------------------------------------------------
// Time-outs and cancellation

// Generous: only a call that never returns fails on it.
constexpr auto kHangLimit = std::chrono::seconds(20);
constexpr uint32_t kShortTimeoutMs = 100;
constexpr uint32_t kLongTimeoutMs = 10000;

// Runs `operation` on a thread of its own and waits, after `interrupt` has run on this one, for
// its result. A call that does not return in kHangLimit fails the test; `unblock` then frees it
// (by closing a peer) so that the test ends instead of hanging.
uint32_t RunAndInterrupt(const std::function<uint32_t()>& operation,
                         const std::function<void()>& interrupt,
                         const std::function<void()>& unblock) {
  std::future<uint32_t> result = std::async(std::launch::async, operation);
  // Whether the operation has started waiting yet must not matter: a cancellation is sticky.
  Sleep(50);
  interrupt();
  if (result.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not return after the interruption";
    unblock();
  }
  return result.get();
}

std::vector<uint8_t> ReadWithin(PipeHandle& pipe, uint32_t size, uint32_t timeout_ms,
                                uint32_t* error) {
  std::vector<uint8_t> buffer(size);
  uint32_t bytes_read = 0xFFFFFFFF;
  *error = ReadPipe(pipe, buffer.data(), size, &bytes_read, timeout_ms);
  EXPECT_LE(bytes_read, size);
  buffer.resize(bytes_read <= size ? bytes_read : 0);
  return buffer;
}

// Reads until `total` bytes have come, in reads of at most `buffer_size`; a failed read ends it
// early. With `parts_flagged` every read but the last must report kErrorMoreData (a server end
// reading one message larger than its buffer).
std::vector<uint8_t> ReadTotal(PipeHandle& reader, size_t total, uint32_t buffer_size,
                               bool parts_flagged = false) {
  std::vector<uint8_t> received;
  while (received.size() < total) {
    uint32_t error = 0;
    const std::vector<uint8_t> part = ReadWithin(reader, buffer_size, kLongTimeoutMs, &error);
    if ((error != kErrorSuccess && error != kErrorMoreData) || part.empty()) {
      ADD_FAILURE() << "read failed with " << error << " after " << received.size() << " bytes";
      break;
    }
    received.insert(received.end(), part.begin(), part.end());
    if (parts_flagged) {
      EXPECT_EQ(error, received.size() < total ? kErrorMoreData : kErrorSuccess);
    }
  }
  return received;
}

// The end of `pair` that a case acts on, and the other one.
PipeHandle& ActingEnd(ConnectedPipe& pair, bool server) {
  return server ? pair.server : pair.client;
}
PipeHandle& OtherEnd(ConnectedPipe& pair, bool server) {
  return server ? pair.client : pair.server;
}

TEST(WinNamedPipeTimeouts, ConnectWithoutAClientTimesOutAndTheInstanceStaysUsable) {
  const std::u16string name = test::UniquePipeName16("connect-timeout");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance), kErrorSuccess);
  EXPECT_EQ(ConnectPipeInstance(instance, kShortTimeoutMs), kErrorTimeout);
  EXPECT_EQ(ConnectPipeInstance(instance, 0), kErrorTimeout);

  // Nothing of the abandoned waits is left pending: the next client connects normally.
  PipeHandle client;
  ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
  EXPECT_TRUE(test::IsConnectResult(ConnectPipeInstance(instance, kLongTimeoutMs)));
  const std::vector<uint8_t> message = TextBytes("after the time-outs");
  ASSERT_EQ(WriteAll(client, message), kErrorSuccess);
  const test::ReadResult read = ReadOnce(instance, 4096);
  EXPECT_EQ(read.error, kErrorSuccess);
  EXPECT_EQ(read.bytes, message);
}

// A read that times out takes nothing with it, on either end: the message written afterwards
// arrives whole and first, and a message larger than the buffer still comes in its parts.
TEST(WinNamedPipeTimeouts, ReadTimeOutLosesNothingOfTheNextMessage) {
  struct Case {
    const char* what;
    bool server_reads;
    size_t message_size;
    uint32_t buffer_size;
  };
  const Case cases[] = {
      {"server end, small message", true, 42, 4096},
      {"server end, message in two parts", true, 6000, 4096},
      {"client end, small message", false, 42, 4096},
      {"client end, message across small reads", false, 300, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectedPipe pair;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("read-timeout"), &pair));
    PipeHandle& reader = ActingEnd(pair, c.server_reads);
    PipeHandle& writer = OtherEnd(pair, c.server_reads);

    uint32_t error = 0;
    EXPECT_TRUE(ReadWithin(reader, c.buffer_size, kShortTimeoutMs, &error).empty());
    EXPECT_EQ(error, kErrorTimeout);
    EXPECT_TRUE(ReadWithin(reader, c.buffer_size, 0, &error).empty());
    EXPECT_EQ(error, kErrorTimeout);

    const std::vector<uint8_t> message = PseudoRandomBytes(c.message_size, 7);
    std::future<uint32_t> written =
        std::async(std::launch::async, [&] { return WriteAll(writer, message); });
    EXPECT_EQ(ReadTotal(reader, message.size(), c.buffer_size, c.server_reads), message);
    EXPECT_EQ(written.get(), kErrorSuccess);
  }
}

// The peer never reads: a write that does not fit in the 4096-byte buffer waits, and times
// out. What the peer can read afterwards is exactly the part the write reported as sent, then
// the next message.
TEST(WinNamedPipeTimeouts, WriteToAPeerThatNeverReadsTimesOut) {
  struct Case {
    const char* what;
    bool server_writes;
    size_t filler_size;  // written first, fits in the buffer
    size_t blocked_size;
  };
  const Case cases[] = {
      {"server end, message three buffers long", true, 0, 3 * 4096},
      {"server end, full buffer then one byte", true, 4096, 1},
      {"client end, message three buffers long", false, 0, 3 * 4096},
      {"client end, full buffer then one byte", false, 4096, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectedPipe pair;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("write-timeout"), &pair));
    PipeHandle& writer = ActingEnd(pair, c.server_writes);
    PipeHandle& reader = OtherEnd(pair, c.server_writes);

    const std::vector<uint8_t> filler = PseudoRandomBytes(c.filler_size, 1);
    if (!filler.empty()) {
      ASSERT_EQ(WriteAll(writer, filler), kErrorSuccess);
    }
    const std::vector<uint8_t> blocked = PseudoRandomBytes(c.blocked_size, 2);
    uint32_t sent = 0xFFFFFFFF;
    EXPECT_EQ(WritePipe(writer, blocked.data(), static_cast<uint32_t>(blocked.size()), &sent,
                        kShortTimeoutMs),
              kErrorTimeout);
    ASSERT_LT(sent, blocked.size());

    std::vector<uint8_t> expected = filler;
    expected.insert(expected.end(), blocked.begin(), blocked.begin() + sent);
    const std::vector<uint8_t> marker = TextBytes("next message");
    expected.insert(expected.end(), marker.begin(), marker.end());
    std::future<uint32_t> marker_written =
        std::async(std::launch::async, [&] { return WriteAll(writer, marker); });
    EXPECT_EQ(ReadTotal(reader, expected.size(), 8192), expected);
    EXPECT_EQ(marker_written.get(), kErrorSuccess);
  }
}

// A flush waits for the peer's read; with a time-out it gives up, and what was written stays
// readable. With nothing unread it succeeds at once, time-out or not.
TEST(WinNamedPipeTimeouts, FlushTimesOutWhileThePeerDoesNotRead) {
  for (const bool server_flushes : {true, false}) {
    SCOPED_TRACE(server_flushes ? "server end flushes" : "client end flushes");
    ConnectedPipe pair;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("flush-timeout"), &pair));
    PipeHandle& writer = ActingEnd(pair, server_flushes);
    PipeHandle& reader = OtherEnd(pair, server_flushes);

    EXPECT_EQ(FlushPipe(writer, 0), kErrorSuccess);
    const std::vector<uint8_t> message = PseudoRandomBytes(100, 3);
    ASSERT_EQ(WriteAll(writer, message), kErrorSuccess);
    EXPECT_EQ(FlushPipe(writer, kShortTimeoutMs), kErrorTimeout);
    EXPECT_EQ(FlushPipe(writer, 0), kErrorTimeout);

    uint32_t error = 0;
    EXPECT_EQ(ReadWithin(reader, 4096, kLongTimeoutMs, &error), message);
    EXPECT_EQ(error, kErrorSuccess);
    EXPECT_EQ(FlushPipe(writer, kLongTimeoutMs), kErrorSuccess);
    EXPECT_EQ(FlushPipe(writer, 0), kErrorSuccess);
    // The end still works after the cancelled flushes.
    ASSERT_EQ(WriteAll(writer, message), kErrorSuccess);
    EXPECT_EQ(ReadWithin(reader, 4096, kLongTimeoutMs, &error), message);
  }
}

// Each operation blocks with no time-out until CancelPipeIo from another thread ends it.
TEST(WinNamedPipeTimeouts, CancelFromAnotherThreadEndsABlockedOperation) {
  struct Case {
    const char* what;
    std::function<uint32_t(ConnectedPipe&)> block;  // blocks on pair.server
    bool connected;
  };
  const std::vector<uint8_t> large = PseudoRandomBytes(3 * 4096, 1);
  const Case cases[] = {
      {"connect", [](ConnectedPipe& pair) { return ConnectPipeInstance(pair.server); }, false},
      {"read",
       [](ConnectedPipe& pair) {
         uint8_t buffer[64];
         uint32_t got = 0;
         return ReadPipe(pair.server, buffer, sizeof buffer, &got);
       },
       true},
      {"write",
       [&large](ConnectedPipe& pair) {
         uint32_t sent = 0;
         return WritePipe(pair.server, large.data(), static_cast<uint32_t>(large.size()), &sent);
       },
       true},
      {"flush",
       [](ConnectedPipe& pair) {
         const std::vector<uint8_t> unread = TextBytes("never read");
         const uint32_t written = WriteAll(pair.server, unread);
         return written != kErrorSuccess ? written : FlushPipe(pair.server);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectedPipe pair;
    if (c.connected) {
      ASSERT_TRUE(ConnectPair(test::UniquePipeName16("cancel"), &pair));
    } else {
      ASSERT_EQ(CreatePipeInstance(test::UniquePipeName16("cancel"), &pair.server), kErrorSuccess);
    }
    const uint32_t result =
        RunAndInterrupt([&] { return c.block(pair); }, [&] { CancelPipeIo(pair.server); },
                        [&] { pair.client.Close(); });
    EXPECT_EQ(result, kErrorOperationAborted);
  }
}

// After CancelPipeIo every later wait or transfer on the end fails at once, time-out or not;
// the peer's end is not affected.
TEST(WinNamedPipeTimeouts, CancellationIsSticky) {
  ConnectedPipe pair;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("sticky"), &pair));
  const std::vector<uint8_t> message = TextBytes("waiting to be read");
  ASSERT_EQ(WriteAll(pair.client, message), kErrorSuccess);
  CancelPipeIo(pair.server);
  CancelPipeIo(pair.server);

  for (const uint32_t timeout_ms : {0u, kShortTimeoutMs, kWaitInfinite}) {
    SCOPED_TRACE(timeout_ms);
    uint8_t buffer[64];
    uint32_t count = 0xFFFFFFFF;
    EXPECT_EQ(ReadPipe(pair.server, buffer, sizeof buffer, &count, timeout_ms),
              kErrorOperationAborted);
    EXPECT_EQ(count, 0u);
    count = 0xFFFFFFFF;
    EXPECT_EQ(WritePipe(pair.server, buffer, sizeof buffer, &count, timeout_ms),
              kErrorOperationAborted);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(FlushPipe(pair.server, timeout_ms), kErrorOperationAborted);
    EXPECT_EQ(ConnectPipeInstance(pair.server, timeout_ms), kErrorOperationAborted);
  }

  // The cancelled end still closes its connection normally, and the client sees it go.
  uint32_t error = 0;
  EXPECT_TRUE(ReadWithin(pair.client, 64, 0, &error).empty());
  EXPECT_EQ(error, kErrorTimeout);
  pair.server.Close();
  ReadWithin(pair.client, 64, kLongTimeoutMs, &error);
  EXPECT_TRUE(test::IsClientEndOfPipe(error)) << error;
}

// ---------------------------------------------------------------------------------------------
// First instance and reuse

TEST(WinNamedPipe, FirstInstanceIsRefusedWhileTheNameHasAnInstance) {
  const std::u16string name = test::UniquePipeName16("first");
  {
    PipeHandle first;
    ASSERT_EQ(CreatePipeInstance(name, &first, true), kErrorSuccess);
    PipeHandle again;
    EXPECT_EQ(CreatePipeInstance(name, &again, true), kErrorAccessDenied);
    EXPECT_FALSE(again.IsValid());
    // Further instances of the owner are ordinary ones.
    PipeHandle second;
    EXPECT_EQ(CreatePipeInstance(name, &second), kErrorSuccess);
    // A client of the owner must not have been handed to the refused instance.
    PipeHandle client;
    ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
  }
  {
    // An ordinary instance made first claims the name just the same.
    PipeHandle squatter;
    ASSERT_EQ(CreatePipeInstance(name, &squatter), kErrorSuccess);
    PipeHandle first;
    EXPECT_EQ(CreatePipeInstance(name, &first, true), kErrorAccessDenied);
    EXPECT_FALSE(first.IsValid());
  }
  // Once every instance has closed, the name is free again.
  PipeHandle first;
  EXPECT_EQ(CreatePipeInstance(name, &first, true), kErrorSuccess);
}

// One instance serves client after client: connect, read, disconnect, connect again.
TEST(WinNamedPipe, InstanceServesTwoClientsOneAfterTheOther) {
  const std::u16string name = test::UniquePipeName16("reuse");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(name, &instance, true), kErrorSuccess);

  PipeHandle earlier;
  for (const char* text : {"from the first client", "from the second client"}) {
    SCOPED_TRACE(text);
    std::future<uint32_t> connected = std::async(
        std::launch::async, [&] { return ConnectPipeInstance(instance, kLongTimeoutMs); });
    ASSERT_EQ(WaitForPipe(name, kLongTimeoutMs), kErrorSuccess);
    PipeHandle client;
    ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
    EXPECT_TRUE(test::IsConnectResult(connected.get()));

    const std::vector<uint8_t> message = TextBytes(text);
    ASSERT_EQ(WriteAll(client, message), kErrorSuccess);
    uint32_t error = 0;
    EXPECT_EQ(ReadWithin(instance, 4096, kLongTimeoutMs, &error), message);
    EXPECT_EQ(error, kErrorSuccess);
    const std::vector<uint8_t> reply = TextBytes(std::string("reply to ") + text);
    ASSERT_EQ(WriteAll(instance, reply), kErrorSuccess);
    EXPECT_EQ(ReadWithin(client, 4096, kLongTimeoutMs, &error), reply);
    ASSERT_EQ(FlushPipe(instance, kLongTimeoutMs), kErrorSuccess);
    ASSERT_EQ(DisconnectPipeInstance(instance), kErrorSuccess);

    // The disconnected client is cut off and does not reach the next connection.
    ReadWithin(client, 64, kLongTimeoutMs, &error);
    EXPECT_TRUE(test::IsClientEndOfPipe(error)) << error;
    earlier = std::move(client);
  }
}

// ---------------------------------------------------------------------------------------------
// Events handed on from closed ends

// The three events of an end, as Win32 handles.
std::vector<HANDLE> EventsOf(const PipeHandle& pipe) {
  const PipeEnd* end = EndOf(pipe);
  return {end->cancel_event, end->read_event, end->write_event};
}

bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != 0;
}

// A closed end's events go to the next end made, and a cancellation must not go with them:
// that end would fail every operation at once.
TEST(WinPipeEndEvents, AnEndAfterACancelledOneStartsUncancelled) {
  struct Case {
    const char* what;
    bool server;         // which end is cancelled
    bool while_reading;  // cancelled during a read on another thread, or idle
  };
  const Case cases[] = {
      {"idle server end", true, false},
      {"idle client end", false, false},
      {"server end in a read", true, true},
      {"client end in a read", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE cancel_event = nullptr;
    {
      ConnectedPipe pair;
      ASSERT_TRUE(ConnectPair(test::UniquePipeName16("recycled"), &pair));
      PipeHandle& cancelled = ActingEnd(pair, c.server);
      cancel_event = EndOf(cancelled)->cancel_event;
      if (c.while_reading) {
        uint32_t error = 0;
        const uint32_t result = RunAndInterrupt(
            [&] { return ReadWithin(cancelled, 64, kLongTimeoutMs, &error).empty() ? error : 0u; },
            [&] { CancelPipeIo(cancelled); }, [&] { OtherEnd(pair, c.server).Close(); });
        EXPECT_EQ(result, kErrorOperationAborted);
      } else {
        CancelPipeIo(cancelled);
      }
      ASSERT_EQ(WaitForSingleObject(cancel_event, 0), WAIT_OBJECT_0);
    }
    // Both ends are closed; their events stay open for the next ends, which take them.
    ASSERT_TRUE(IsOpenHandle(cancel_event));
    ConnectedPipe next;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("recycled"), &next));
    ASSERT_TRUE(EndOf(next.server)->cancel_event == cancel_event ||
                EndOf(next.client)->cancel_event == cancel_event);

    for (const bool server : {true, false}) {
      SCOPED_TRACE(server ? "next server end" : "next client end");
      PipeHandle& end = ActingEnd(next, server);
      EXPECT_EQ(WaitForSingleObject(EndOf(end)->cancel_event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
      uint32_t error = 0;
      EXPECT_TRUE(ReadWithin(end, 64, kShortTimeoutMs, &error).empty());
      EXPECT_EQ(error, kErrorTimeout);
      const std::vector<uint8_t> message = TextBytes(server ? "to the server" : "to the client");
      ASSERT_EQ(WriteAll(OtherEnd(next, server), message), kErrorSuccess);
      EXPECT_EQ(ReadWithin(end, 64, kLongTimeoutMs, &error), message);
      EXPECT_EQ(error, kErrorSuccess);
    }
  }
}

// Closed ends keep the events of at most kSpareEndSlots ends, and none once the library lets
// go of them (at unload or exit); an end closed after that closes its own.
TEST(WinPipeEndEvents, ClosedEndsKeepABoundedNumberOfEventsUntilRetired) {
  std::vector<HANDLE> events;
  {
    std::vector<ConnectedPipe> pairs(kSpareEndSlots);
    for (ConnectedPipe& pair : pairs) {
      ASSERT_TRUE(ConnectPair(test::UniquePipeName16("spare"), &pair));
      for (const PipeHandle* end : {&pair.server, &pair.client}) {
        for (HANDLE event : EventsOf(*end)) events.push_back(event);
      }
    }
  }
  const size_t kept = static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [](HANDLE event) { return IsOpenHandle(event); }));
  EXPECT_EQ(kept, 3 * kSpareEndSlots);

  RetireSpareEnds();
  for (HANDLE event : events) EXPECT_FALSE(IsOpenHandle(event));

  ConnectedPipe late;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("spare"), &late));
  const std::vector<uint8_t> message = TextBytes("after the retirement");
  ASSERT_EQ(WriteAll(late.client, message), kErrorSuccess);
  uint32_t error = 0;
  EXPECT_EQ(ReadWithin(late.server, 64, kLongTimeoutMs, &error), message);
  std::vector<HANDLE> late_events = EventsOf(late.server);
  for (HANDLE event : EventsOf(late.client)) late_events.push_back(event);
  late.server.Close();
  late.client.Close();
  for (HANDLE event : late_events) EXPECT_FALSE(IsOpenHandle(event));
}

}  // namespace
}  // namespace sealpipe::platform

#endif  // defined(_WIN32)
