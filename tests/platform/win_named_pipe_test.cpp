// Win32-only checks of the named-pipe backend: what the system itself reports about the pipes
// the library creates and opens, and paths that Win32 would resolve to something other than a
// pipe. The behaviour both backends share is checked in the platform conformance suite.
#if defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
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
  HANDLE handle = static_cast<HANDLE>(pipe.native());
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
  ASSERT_NE(instance.native(), INVALID_HANDLE_VALUE);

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
  EXPECT_NE(first.native(), second.native());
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
  HANDLE native = static_cast<HANDLE>(instance.native());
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

}  // namespace
}  // namespace sealpipe::platform

#endif  // defined(_WIN32)
