// Linux, as root: a real second account on the same machine (sealpipe-test2) against the first
// user's pipe and credential. It can neither reach the pipe nor produce a message that passes
// the first user's check.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codec/message.h"
#include "platform/linux/user_directory.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/isolated_user_directories.h"
#include "support/message_builder.h"
#include "support/pipe_readiness.h"
#include "support/raw_pipe_client.h"
#include "support/scratch_directory.h"
#include "support/second_account.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"

namespace sealpipe {
namespace {

using test::DeliveredMessage;

// What a forked child reports through a pipe: 32-bit numbers, and byte strings each preceded by
// its 32-bit length.
class ChildReport {
 public:
  ChildReport() {
    if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
  }
  ChildReport(const ChildReport&) = delete;
  ChildReport& operator=(const ChildReport&) = delete;
  ~ChildReport() {
    for (const int end : ends_) {
      if (end >= 0) close(end);
    }
  }
  bool ok() const { return ends_[0] >= 0; }

  // In the child.
  bool PutNumber(uint32_t number) { return Put(&number, sizeof(number)); }
  bool PutBytes(const std::vector<uint8_t>& bytes) {
    return PutNumber(static_cast<uint32_t>(bytes.size())) && Put(bytes.data(), bytes.size());
  }

  // In the parent, after the child has exited: everything it reported.
  std::vector<uint8_t> TakeAll() {
    close(ends_[1]);
    ends_[1] = -1;
    std::vector<uint8_t> all;
    uint8_t chunk[4096];
    for (ssize_t count; (count = read(ends_[0], chunk, sizeof(chunk))) != 0;) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;
      all.insert(all.end(), chunk, chunk + count);
    }
    return all;
  }

 private:
  bool Put(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const ssize_t written = write(ends_[1], bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }

  int ends_[2] = {-1, -1};
};

// Reads the report back in the order it was put.
class ReportReader {
 public:
  explicit ReportReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::optional<uint32_t> Number() {
    if (bytes_.size() - offset_ < 4) return std::nullopt;
    uint32_t number;
    std::memcpy(&number, bytes_.data() + offset_, sizeof(number));
    offset_ += sizeof(number);
    return number;
  }
  std::optional<std::vector<uint8_t>> Bytes() {
    const std::optional<uint32_t> size = Number();
    if (!size || bytes_.size() - offset_ < *size) return std::nullopt;
    std::vector<uint8_t> bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
                               bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + *size));
    offset_ += *size;
    return bytes;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t offset_ = 0;
};

enum ChildExit { kChildDone = 0, kChildCouldNotSwitch = 10, kChildCouldNotReport, kChildOwnCheck };

// Forks a child that becomes the second account and runs `body`, and returns its exit status
// (-1 when it did not exit normally). The parent must have no other threads: the child runs
// library code, which a fork in a threaded process would leave with whatever locks another
// thread held.
template <typename Body>
int RunAsSecondAccount(const test::SecondAccount& account, const std::string& home, Body body) {
  const pid_t child = fork();
  if (child == 0) {
    if (!test::BecomeSecondAccount(account, home)) _exit(kChildCouldNotSwitch);
    _exit(body());
  }
  if (child < 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SecondAccountTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "running a process as the second account " << test::kSecondAccountName
                   << " needs root";
    }
    ASSERT_TRUE(directories_.ok()) << directories_.error();
    account_ = test::EnsureSecondAccount();
    ASSERT_TRUE(account_.has_value())
        << "could not create the account " << test::kSecondAccountName;
  }

  test::IsolatedUserDirectories directories_;
  std::optional<test::SecondAccount> account_;
};

TEST_F(SecondAccountTest, CannotOpenTheFirstUsersPipe) {
  // Everything above the library's own pipe directory is opened up, so that the only thing
  // between the second account and the socket is that directory. A runtime directory opened up
  // would not be used at all, so the pipes go to the state directory, whose parents may be open.
  const std::string runtime = directories_.runtime_directory();
  const std::string scratch = runtime.substr(0, runtime.rfind('/'));
  const std::string state_home = scratch + "/state";
  ASSERT_EQ(mkdir(state_home.c_str(), 0700), 0);
  ASSERT_EQ(chmod(state_home.c_str(), 0711), 0);
  ASSERT_EQ(chmod(scratch.c_str(), 0711), 0);
  ASSERT_EQ(setenv("XDG_STATE_HOME", state_home.c_str(), 1), 0);
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);

  // An instance made straight on the platform layer listens exactly as the server's would, but
  // starts no thread, so forking below stays safe.
  const std::string name = test::UniquePipeName("other-user");
  const std::u16string name16 = test::Ascii16(name);
  platform::PipeHandle instance;
  ASSERT_EQ(platform::CreatePipeInstance(name16, &instance), platform::kErrorSuccess);
  ASSERT_EQ(platform::linux_backend::PipeDirectory(), state_home + "/sealpipe");
  const std::string socket_path = platform::linux_backend::PipeDirectory() + "/" + name.substr(9);
  struct stat status;
  ASSERT_EQ(lstat(socket_path.c_str(), &status), 0) << socket_path;
  ASSERT_TRUE(S_ISSOCK(status.st_mode));

  ChildReport report;
  ASSERT_TRUE(report.ok());
  const int exit_code = RunAsSecondAccount(*account_, "/nonexistent", [&] {
    // The child keeps the pipe directory the parent's library resolved (it is worked out once
    // per process and fork copies it), so it looks exactly where the socket is.
    platform::PipeHandle client;
    const uint32_t library_result = platform::OpenPipe(name16, &client);
    // And past the library: the socket file itself, with no check of ours in the way.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    const int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const int connected =
        connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const uint32_t raw_errno = connected == 0 ? 0 : static_cast<uint32_t>(errno);
    close(raw);
    return report.PutNumber(library_result) && report.PutNumber(raw_errno) ? kChildDone
                                                                           : kChildCouldNotReport;
  });
  ASSERT_EQ(exit_code, kChildDone);
  ReportReader reader(report.TakeAll());
  const std::optional<uint32_t> library_result = reader.Number();
  const std::optional<uint32_t> raw_errno = reader.Number();
  ASSERT_TRUE(library_result && raw_errno);

  // Access denied, not "not found": the pipe directory exists, but it is the first user's and
  // 0700. The library accepts only a private directory of its own account, and the kernel will
  // not let another account search it, so even a raw connect to the socket is refused.
  EXPECT_EQ(*library_result, platform::kErrorAccessDenied);
  EXPECT_EQ(*raw_errno, static_cast<uint32_t>(EACCES))
      << std::strerror(static_cast<int>(*raw_errno));

  // The owner still gets in, and the first connection the instance takes is the owner's: none
  // of the second account's attempts got queued ahead of it.
  platform::PipeHandle owner;
  ASSERT_EQ(platform::OpenPipe(name16, &owner), platform::kErrorSuccess);
  ASSERT_EQ(test::WriteInPieces(owner, {0x5A}), platform::kErrorSuccess);
  ASSERT_EQ(platform::ConnectPipeInstance(instance), platform::kErrorSuccess);
  uint8_t byte = 0;
  uint32_t delivered = 0;
  EXPECT_EQ(platform::ReadPipe(instance, &byte, 1, &delivered), platform::kErrorSuccess);
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(byte, 0x5A);
}

// The places another account could prepare before the first user's first run: the pipe
// directory inside a runtime directory that is the user's but open to everyone (where it could
// also swap the directory for one of its own with renameat2), and the shared fallback under
// /tmp that earlier builds used. Neither is used, so neither holds up the user's own messages.
TEST_F(SecondAccountTest, CannotSquatOrSwapThePipeDirectory) {
  const std::string runtime = directories_.runtime_directory();
  const std::string scratch = runtime.substr(0, runtime.rfind('/'));
  const std::string home = scratch + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chmod(scratch.c_str(), 0711), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0777), 0);
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  ASSERT_EQ(unsetenv("XDG_STATE_HOME"), 0);
  const std::string shared_fallback = "/tmp/sealpipe-" + std::to_string(geteuid());
  const bool shared_fallback_existed = access(shared_fallback.c_str(), F_OK) == 0;

  // Forked before this process starts a thread.
  ChildReport report;
  ASSERT_TRUE(report.ok());
  const int exit_code = RunAsSecondAccount(*account_, "/nonexistent", [&] {
    const auto attempt = [](const std::string& path) -> uint32_t {
      return mkdir(path.c_str(), 0777) == 0 ? 0 : static_cast<uint32_t>(errno);
    };
    const uint32_t in_runtime = attempt(runtime + "/sealpipe");
    const uint32_t in_tmp = attempt(shared_fallback);
    const uint32_t in_home = attempt(home + "/.local");
    return report.PutNumber(in_runtime) && report.PutNumber(in_tmp) && report.PutNumber(in_home)
               ? kChildDone
               : kChildCouldNotReport;
  });
  ASSERT_EQ(exit_code, kChildDone);
  ReportReader reader(report.TakeAll());
  const std::optional<uint32_t> in_runtime = reader.Number();
  const std::optional<uint32_t> in_tmp = reader.Number();
  const std::optional<uint32_t> in_home = reader.Number();
  ASSERT_TRUE(in_runtime && in_tmp && in_home);
  // The squats are real where the place is shared; the user's home is closed to the account.
  EXPECT_EQ(*in_runtime, 0u);
  EXPECT_EQ(*in_home, static_cast<uint32_t>(EACCES));

  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string name = test::UniquePipeName("squatted");
  ASSERT_TRUE(StartIpcServer(name.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(test::Ascii16(name))) << capture.Text();
  ReleaseIPC(IPCClientSend(name.c_str(), 7, 42, "reaches its own server"));
  ASSERT_TRUE(test::RecorderSlot(0).WaitForCount(1)) << capture.Text();
  EXPECT_EQ(test::RecorderSlot(0).Messages()[0], test::Message(7, 42, "reaches its own server"));
  const std::string pipes = platform::linux_backend::PipeDirectory();
  EXPECT_EQ(pipes, home + "/.local/state/sealpipe");
  struct stat status;
  ASSERT_EQ(lstat(pipes.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  if (*in_tmp == 0 && !shared_fallback_existed) rmdir(shared_fallback.c_str());
}

TEST_F(SecondAccountTest, ItsSealedCredentialFailsTheFirstUsersCheck) {
  // A home of its own, where the child's library makes the second account's key.
  const test::ScratchDirectory home;
  ASSERT_FALSE(home.path().empty());
  ASSERT_EQ(chown(home.path().c_str(), account_->uid, account_->gid), 0);

  // Forked before this process seals anything or starts a thread: the child must load a key of
  // its own, not inherit ours.
  ChildReport report;
  ASSERT_TRUE(report.ok());
  const int exit_code = RunAsSecondAccount(*account_, home.path(), [&] {
    const std::vector<uint8_t> checked = test::PackOwnMessage(7, 42, u"second account text");
    const std::vector<uint8_t> exempt = test::PackOwnMessage(7, 120, u"second account 120");
    // Sound messages for their own account: only the account tells them apart at our end.
    std::u16string payload;
    if (IPC_ContextMenus::IPCIf().ParseMessage(ReceivedMessage(checked), payload) != 42 ||
        payload != u"second account text") {
      return kChildOwnCheck;
    }
    return report.PutBytes(checked) && report.PutBytes(exempt) ? kChildDone : kChildCouldNotReport;
  });
  ASSERT_EQ(exit_code, kChildDone);
  ReportReader reader(report.TakeAll());
  const std::optional<std::vector<uint8_t>> checked = reader.Bytes();
  const std::optional<std::vector<uint8_t>> exempt = reader.Bytes();
  ASSERT_TRUE(checked && exempt);
  ASSERT_GT(test::Uint32LeAt(*checked, 9), 0u) << "the credential was not sealed at all";

  // Every receiver of the library has built its credential before it checks anything (the
  // server when it starts, IPCClientSend before it sends); before that there is nothing to
  // compare with, and an unopenable credential would equal the empty text.
  ASSERT_FALSE(test::OwnCredentialText().empty());
  std::u16string payload = u"stale";
  EXPECT_EQ(IPC_ContextMenus::IPCIf().ParseMessage(ReceivedMessage(*checked), payload), -1);
  EXPECT_EQ(payload, u"");
  // Value 120 would pass a failed credential on, but its text is sealed for the other account
  // too, and a text that does not open fails the check whatever the value.
  payload = u"stale";
  EXPECT_EQ(IPC_ContextMenus::IPCIf().ParseMessage(ReceivedMessage(*exempt), payload), -1);
  EXPECT_EQ(payload, u"");

  // The same at the first user's server, beside an own message that passes.
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string name = test::UniquePipeName("other-key");
  const std::u16string name16 = test::Ascii16(name);
  ASSERT_TRUE(StartIpcServer(name.c_str(), test::RecordingCallback(0)));
  ASSERT_EQ(test::SendAndClose(name16, *checked), platform::kErrorSuccess);
  ASSERT_EQ(test::SendAndClose(name16, *exempt), platform::kErrorSuccess);
  ASSERT_EQ(test::SendAndClose(name16, test::PackOwnMessage(7, 43, u"own text")),
            platform::kErrorSuccess);
  ASSERT_TRUE(test::RecorderSlot(0).WaitForCount(3)) << capture.Text();
  std::vector<std::string> seen;
  for (const DeliveredMessage& message : test::RecorderSlot(0).Messages()) {
    seen.push_back(std::to_string(message.type) + "," + std::to_string(message.value) + "," +
                   message.text);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"7,-1,", "7,-1,", "7,43,own text"}));
}

}  // namespace
}  // namespace sealpipe

#endif  // !_WIN32
