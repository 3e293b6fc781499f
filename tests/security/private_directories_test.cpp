// Linux: the pipe directory and the sealing key as a whole library run leaves them, and what a
// run does when someone else has prepared either of them in advance. A prepared place is never
// used: the server cannot listen, and every message goes out without a credential or text, so
// that the receiving end fails its check.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/message.h"
#include "platform/linux/user_directory.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/file_state.h"
#include "support/isolated_user_directories.h"
#include "support/message_builder.h"
#include "support/pipe_readiness.h"
#include "support/pseudo_random_bytes.h"
#include "support/second_account.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe {
namespace {

using test::DeliveredMessage;
using test::Message;

constexpr char kDirectoryName[] = "sealpipe";
constexpr char kKeyFileName[] = "seal.key";
constexpr size_t kKeySize = 32;

// A well-formed key (right size, random content) with exactly `mode`.
bool WriteKey(const std::string& path, mode_t mode) {
  return test::WriteFileWithMode(path, test::PseudoRandomBytes(kKeySize, 77), mode);
}

bool GiveToSecondAccount(const std::string& path) {
  const std::optional<test::SecondAccount> account = test::EnsureSecondAccount();
  return account && lchown(path.c_str(), account->uid, account->gid) == 0;
}

class PrivateDirectoriesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directories_.ok()) << directories_.error();
    ASSERT_TRUE(capture_.ok());
    name_ = test::UniquePipeName("private");
  }

  std::string PipeDirectoryPath() const {
    return directories_.runtime_directory() + "/" + kDirectoryName;
  }
  std::string KeyDirectoryPath() const { return directories_.data_home() + "/" + kDirectoryName; }
  std::string KeyPath() const { return KeyDirectoryPath() + "/" + kKeyFileName; }

  static test::CallbackRecorder& recorder() { return test::RecorderSlot(0); }

  // First: both paths are read once per process, before anything opens a pipe or seals.
  test::IsolatedUserDirectories directories_;
  test::StdoutCapture capture_;
  std::string name_;
};

TEST_F(PrivateDirectoriesTest, WhatARunCreatesIsPrivateWhateverTheUmask) {
  // The most permissive umask a host process could have: nothing here may rely on it.
  const mode_t previous_umask = umask(0);
  ASSERT_TRUE(StartIpcServer(name_.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(test::Ascii16(name_))) << capture_.Text();
  ReleaseIPC(IPCClientSend(name_.c_str(), 7, 42, "creates everything"));
  umask(previous_umask);
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  ASSERT_EQ(recorder().Messages()[0], Message(7, 42, "creates everything"));

  // The paths the library itself resolved, not the ones this test expects it to use.
  const std::string pipes = platform::linux_backend::PipeDirectory();
  const std::string key = platform::linux_backend::KeyFilePath();
  EXPECT_EQ(pipes, PipeDirectoryPath());
  EXPECT_EQ(key, KeyPath());

  const test::PathState pipe_directory = test::StateOf(pipes);
  EXPECT_EQ(pipe_directory.type, static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(pipe_directory.permissions, 0700u);
  EXPECT_EQ(pipe_directory.owner, geteuid());
  // The own name is what follows "\\.\pipe\".
  const test::PathState socket_file = test::StateOf(pipes + "/" + name_.substr(9));
  EXPECT_EQ(socket_file.type, static_cast<mode_t>(S_IFSOCK));

  const test::PathState key_file = test::StateOf(key);
  EXPECT_EQ(key_file.type, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(key_file.permissions, 0600u);
  EXPECT_EQ(key_file.owner, geteuid());
  EXPECT_EQ(key_file.size, static_cast<off_t>(kKeySize));
  for (const std::string& directory : {KeyDirectoryPath(), directories_.data_home()}) {
    SCOPED_TRACE(directory);
    const test::PathState facts = test::StateOf(directory);
    EXPECT_EQ(facts.type, static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(facts.permissions, 0700u);
  }
}

// A run under umask 0777, after an earlier one that left its directories with mode 0 (as
// builds that relied on root's permission bypass did): nothing of it depends on that bypass, so
// as any other account the run works and leaves every directory usable for the next one.
TEST_F(PrivateDirectoriesTest, ARunUnderUmask0777RepairsWhatAnEarlierOneLeft) {
  ASSERT_TRUE(test::MakeDirectoryWithMode(PipeDirectoryPath(), 0));
  ASSERT_TRUE(test::MakeDirectoryWithMode(directories_.data_home(), 0700));
  ASSERT_TRUE(test::MakeDirectoryWithMode(KeyDirectoryPath(), 0));
  ASSERT_EQ(chmod(directories_.data_home().c_str(), 0), 0);

  const mode_t previous_umask = umask(0777);
  ASSERT_TRUE(StartIpcServer(name_.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(test::Ascii16(name_))) << capture_.Text();
  ReleaseIPC(IPCClientSend(name_.c_str(), 7, 42, "under umask 0777"));
  umask(previous_umask);
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  EXPECT_EQ(recorder().Messages()[0], Message(7, 42, "under umask 0777"));

  for (const std::string& directory :
       {PipeDirectoryPath(), directories_.data_home(), KeyDirectoryPath()}) {
    SCOPED_TRACE(directory);
    EXPECT_EQ(test::StateOf(directory).permissions, 0700u);
  }
  EXPECT_EQ(test::StateOf(KeyPath()).permissions, 0600u);
}

// ---------------------------------------------------------------------------------------------
// A pipe directory that was there before the run

struct PlantedPlaceCase {
  const char* name;
  bool needs_root;
  // Prepares the place at `path`; `scratch` is a private directory of this test for anything
  // the place needs besides itself.
  bool (*plant)(const std::string& path, const std::string& scratch);
};

// Names the case in test listings.
void PrintTo(const PlantedPlaceCase& param, std::ostream* out) { *out << param.name; }

std::string CaseName(const testing::TestParamInfo<PlantedPlaceCase>& info) {
  return info.param.name;
}

const PlantedPlaceCase kPlantedPipeDirectories[] = {
    {"LinkToADirectoryOfOurs", false,
     [](const std::string& path, const std::string& scratch) {
       return test::MakeDirectoryWithMode(scratch + "/elsewhere", 0700) &&
              symlink((scratch + "/elsewhere").c_str(), path.c_str()) == 0;
     }},
    {"GroupCanWrite", false,
     [](const std::string& path, const std::string&) {
       return test::MakeDirectoryWithMode(path, 0770);
     }},
    {"OthersCanEnter", false,
     [](const std::string& path, const std::string&) {
       return test::MakeDirectoryWithMode(path, 0701);
     }},
    {"OwnedBySecondAccount", true,
     [](const std::string& path, const std::string&) {
       return test::MakeDirectoryWithMode(path, 0700) && GiveToSecondAccount(path);
     }},
};

class PlantedPipeDirectoryTest : public PrivateDirectoriesTest,
                                 public testing::WithParamInterface<PlantedPlaceCase> {};

TEST_P(PlantedPipeDirectoryTest, IsNeverListenedInOrConnectedTo) {
  if (GetParam().needs_root && geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to " << test::kSecondAccountName << " needs root";
  }
  const std::string scratch = directories_.runtime_directory();
  ASSERT_TRUE(GetParam().plant(PipeDirectoryPath(), scratch)) << std::strerror(errno);
  const test::PathState planted = test::StateOf(PipeDirectoryPath());

  EXPECT_FALSE(StartIpcServer(name_.c_str(), test::RecordingCallback(0)));
  char* reply = IPCClientSend(name_.c_str(), 7, 42, "nobody may get this");
  EXPECT_EQ(reply, nullptr);
  ReleaseIPC(reply);

  const std::string output = capture_.Text();
  EXPECT_EQ(test::CountOccurrences(output, "CreateNamedPipe failed, GLE=5.\n"), 1u) << output;
  EXPECT_EQ(test::CountOccurrences(output, "Could not open pipe. GLE=5\n"), 1u) << output;
  EXPECT_EQ(recorder().Count(), 0u);
  // Left exactly as it was planted, and nothing put inside, not even through the link.
  const test::PathState after = test::StateOf(PipeDirectoryPath());
  EXPECT_EQ(after.type, planted.type);
  EXPECT_EQ(after.permissions, planted.permissions);
  EXPECT_EQ(after.owner, planted.owner);
  const std::string inside = planted.type == S_IFLNK ? scratch + "/elsewhere" : PipeDirectoryPath();
  EXPECT_TRUE(test::EntriesOf(inside).empty()) << test::EntriesOf(inside).front();
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedPipeDirectoryTest,
                         testing::ValuesIn(kPlantedPipeDirectories), CaseName);

// ---------------------------------------------------------------------------------------------
// A key, or key directory, that was there before the run

const PlantedPlaceCase kPlantedKeys[] = {
    {"KeyIsALinkToAKeyOfOurs", false,
     [](const std::string& directory, const std::string& scratch) {
       return test::MakeDirectoryWithMode(directory, 0700) &&
              WriteKey(scratch + "/elsewhere.key", 0600) &&
              symlink((scratch + "/elsewhere.key").c_str(),
                      (directory + "/" + kKeyFileName).c_str()) == 0;
     }},
    {"KeyReadableByOthers", false,
     [](const std::string& directory, const std::string&) {
       return test::MakeDirectoryWithMode(directory, 0700) &&
              WriteKey(directory + "/" + kKeyFileName, 0644);
     }},
    {"KeyOwnedBySecondAccount", true,
     [](const std::string& directory, const std::string&) {
       const std::string key = directory + "/" + kKeyFileName;
       return test::MakeDirectoryWithMode(directory, 0700) && WriteKey(key, 0600) &&
              GiveToSecondAccount(key);
     }},
    {"DirectoryIsALink", false,
     [](const std::string& directory, const std::string& scratch) {
       return test::MakeDirectoryWithMode(scratch + "/real", 0700) &&
              WriteKey(scratch + "/real/" + kKeyFileName, 0600) &&
              symlink((scratch + "/real").c_str(), directory.c_str()) == 0;
     }},
    {"DirectoryOthersCanEnter", false,
     [](const std::string& directory, const std::string&) {
       return test::MakeDirectoryWithMode(directory, 0755) &&
              WriteKey(directory + "/" + kKeyFileName, 0600);
     }},
};

class PlantedKeyTest : public PrivateDirectoriesTest,
                       public testing::WithParamInterface<PlantedPlaceCase> {};

TEST_P(PlantedKeyTest, SealingFailsClosedAndEveryMessageFailsTheCheck) {
  if (GetParam().needs_root && geteuid() != 0) {
    GTEST_SKIP() << "giving a key to " << test::kSecondAccountName << " needs root";
  }
  ASSERT_TRUE(test::MakeDirectoryWithMode(directories_.data_home(), 0700));
  ASSERT_TRUE(GetParam().plant(KeyDirectoryPath(), directories_.data_home()))
      << std::strerror(errno);

  // Neither the credential nor the text leaves unsealed: the message is the bare fixed fields.
  // Even value 120, which keeps its text past a failed check, then has no text to keep.
  const std::vector<uint8_t> refused = test::PackOwnMessage(7, 120, u"must not travel in clear");
  EXPECT_EQ(refused.size(), kFixedHeaderSize);
  EXPECT_EQ(test::Uint32LeAt(refused, 9), 0u) << "token_length";
  std::u16string payload = u"stale";
  EXPECT_EQ(IPC_ContextMenus::IPCIf().ParseMessage(ReceivedMessage(refused), payload), 120);
  EXPECT_EQ(payload, u"");
  const std::vector<uint8_t> ordinary = test::PackOwnMessage(7, 42, u"ordinary");
  EXPECT_EQ(IPC_ContextMenus::IPCIf().ParseMessage(ReceivedMessage(ordinary), payload), -1);

  // The same through the whole library: both interfaces' messages arrive as failed checks.
  ASSERT_TRUE(StartIpcServer(name_.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(test::Ascii16(name_))) << capture_.Text();
  ReleaseIPC(IPCClientSend(name_.c_str(), 7, 42, "sent while sealing is refused"));
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  IPC::IPCContextMenusClient commands(std::wstring(name_.begin(), name_.end()));
  commands.ContextMenusCommand(5, L"command while sealing is refused");
  ASSERT_TRUE(recorder().WaitForCount(2)) << capture_.Text();
  const std::vector<DeliveredMessage> delivered = recorder().Messages();
  EXPECT_EQ(delivered.front(), Message(7, -1, ""));
  EXPECT_EQ(delivered.back(), Message(6, -1, ""));
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedKeyTest, testing::ValuesIn(kPlantedKeys), CaseName);

}  // namespace
}  // namespace sealpipe

#endif  // !_WIN32
