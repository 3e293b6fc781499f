// Linux: the private directories behind the pipes and the sealing key, and how they are chosen.
#include <gtest/gtest.h>

#include "platform/sealing_test_support.h"

namespace {

using namespace sealpipe::test::sealing;

#if !defined(_WIN32)

// ---------------------------------------------------------------------------------------------
// Linux: where the key and the pipes live

using sealpipe::platform::posix::EnsurePrivateDirectory;
using sealpipe::platform::posix::KeyFilePath;
using sealpipe::platform::posix::PipeDirectory;

class UserDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
  const std::string& root() const { return root_.path(); }

 private:
  TemporaryDirectory root_;
};

struct DirectoryCase {
  const char* name;
  // Prepares `path` (inside a private temporary directory) before the call.
  bool (*prepare)(const std::string& path);
  bool accepted;
};

const DirectoryCase kDirectoryCases[] = {
    {"MissingIsCreated", [](const std::string&) { return true; }, true},
    {"Existing0700", [](const std::string& p) { return MakeDirectoryWithMode(p, 0700); }, true},
    {"Existing0750", [](const std::string& p) { return MakeDirectoryWithMode(p, 0750); }, false},
    {"Existing0707", [](const std::string& p) { return MakeDirectoryWithMode(p, 0707); }, false},
    {"Existing0711", [](const std::string& p) { return MakeDirectoryWithMode(p, 0711); }, false},
    {"Existing1777", [](const std::string& p) { return MakeDirectoryWithMode(p, 01777); }, false},
    {"SymlinkToPrivate",
     [](const std::string& p) {
       return MakeDirectoryWithMode(p + ".real", 0700) &&
              symlink((p + ".real").c_str(), p.c_str()) == 0;
     },
     false},
    {"DanglingSymlink",
     [](const std::string& p) { return symlink((p + ".nowhere").c_str(), p.c_str()) == 0; }, false},
    {"RegularFile", [](const std::string& p) { return WriteFileWithMode(p, {1}, 0600); }, false},
};

void PrintTo(const DirectoryCase& directory, std::ostream* out) { *out << directory.name; }

class PrivateDirectoryTest : public UserDirectoryTest,
                             public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(PrivateDirectoryTest, AcceptsOnlyAPrivateDirectoryOfTheUser) {
  const std::string path = root() + "/private";
  ASSERT_TRUE(GetParam().prepare(path)) << std::strerror(errno);
  const PathState before = StateOf(path);
  EXPECT_EQ(EnsurePrivateDirectory(path), GetParam().accepted);
  if (before.exists) {
    EXPECT_TRUE(StateOf(path) == before) << "an existing path was changed";
  } else {
    EXPECT_EQ(ModeOf(path), 0700u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PrivateDirectoryTest, ::testing::ValuesIn(kDirectoryCases),
                         [](const ::testing::TestParamInfo<DirectoryCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UserDirectoryTest, PrivateDirectoryNeedsItsParent) {
  EXPECT_FALSE(EnsurePrivateDirectory(root() + "/missing/private"));
  EXPECT_FALSE(EnsurePrivateDirectory(""));
}

TEST_F(UserDirectoryTest, PrivateDirectoryIsCreatedUsableUnderAStrictUmask) {
  // A umask that strips the owner's own bits must not leave a directory we cannot use.
  const mode_t previous = umask(0777);
  const bool accepted = EnsurePrivateDirectory(root() + "/private");
  umask(previous);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(ModeOf(root() + "/private"), 0700u);
}

// Creates `path` with mode 0700 and gives it to the second account, which it stores in `other`
// unless that is null.
// The caller goes on only if this neither skipped (without root) nor failed.
void MakeDirectoryOfSecondAccount(const std::string& path, SecondAccount* other) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to the second account " << kSecondAccount << " needs root";
  }
  const std::optional<SecondAccount> account = EnsureSecondAccount();
  ASSERT_TRUE(account.has_value()) << "could not create the account " << kSecondAccount;
  ASSERT_TRUE(MakeDirectoryWithMode(path, 0700));
  ASSERT_EQ(chown(path.c_str(), account->uid, account->gid), 0);
  if (other != nullptr) *other = *account;
}

TEST_F(UserDirectoryTest, PrivateDirectoryOfAnotherAccountIsRefused) {
  const std::string path = root() + "/private";
  SecondAccount other{};
  MakeDirectoryOfSecondAccount(path, &other);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_FALSE(EnsurePrivateDirectory(path));
  struct stat status;
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, other.uid) << "the owner was changed";
}

TEST_F(UserDirectoryTest, KeyFileFollowsXdgDataHomeAndCreatesMissingParents) {
  const std::string data_home = root() + "/data/home";
  ASSERT_EQ(setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
  EXPECT_EQ(KeyFilePath(), data_home + "/sealpipe/seal.key");
  EXPECT_EQ(ModeOf(root() + "/data"), 0700u);
  EXPECT_EQ(ModeOf(data_home), 0700u);
  EXPECT_EQ(ModeOf(data_home + "/sealpipe"), 0700u);
}

TEST_F(UserDirectoryTest, KeyFileFallsBackToHomeWithoutAnAbsoluteXdgDataHome) {
  ASSERT_EQ(setenv("HOME", root().c_str(), 1), 0);
  for (const char* data_home : {static_cast<const char*>(nullptr), "", "relative/share"}) {
    SCOPED_TRACE(data_home == nullptr ? "XDG_DATA_HOME unset"
                                      : std::string("XDG_DATA_HOME=") + data_home);
    if (data_home == nullptr) {
      ASSERT_EQ(unsetenv("XDG_DATA_HOME"), 0);
    } else {
      ASSERT_EQ(setenv("XDG_DATA_HOME", data_home, 1), 0);
    }
    EXPECT_EQ(KeyFilePath(), root() + "/.local/share/sealpipe/seal.key");
  }
  EXPECT_EQ(ModeOf(root() + "/.local"), 0700u);
  EXPECT_EQ(ModeOf(root() + "/.local/share/sealpipe"), 0700u);
}

TEST_F(UserDirectoryTest, KeyFileIsRefusedInAGroupWritableDirectory) {
  ASSERT_EQ(setenv("XDG_DATA_HOME", root().c_str(), 1), 0);
  ASSERT_TRUE(MakeDirectoryWithMode(root() + "/sealpipe", 0770));
  EXPECT_EQ(KeyFilePath(), "");
}

// PipeDirectory reads the environment once per process; every case here runs in a process of
// its own, so setting it first is enough.
TEST_F(UserDirectoryTest, PipeDirectoryLivesInTheUsersRuntimeDirectory) {
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", root().c_str(), 1), 0);
  EXPECT_EQ(PipeDirectory(), root() + "/sealpipe");
  EXPECT_EQ(ModeOf(root() + "/sealpipe"), 0700u);
}

TEST_F(UserDirectoryTest, PipeDirectoryIsRecreatedAfterRemoval) {
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", root().c_str(), 1), 0);
  const std::string first = PipeDirectory();
  ASSERT_EQ(first, root() + "/sealpipe");
  ASSERT_EQ(rmdir(first.c_str()), 0);
  EXPECT_EQ(PipeDirectory(), first);
  EXPECT_EQ(ModeOf(first), 0700u);
}

TEST_F(UserDirectoryTest, PipeDirectoryIsRefusedOnceOpenedToOthers) {
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", root().c_str(), 1), 0);
  const std::string first = PipeDirectory();
  ASSERT_EQ(first, root() + "/sealpipe");
  ASSERT_EQ(chmod(first.c_str(), 0770), 0);
  EXPECT_EQ(PipeDirectory(), "");
  EXPECT_EQ(ModeOf(first), 0770u) << "the mode of an existing directory was changed";
  ASSERT_EQ(rmdir(first.c_str()), 0);
  ASSERT_EQ(symlink(root().c_str(), first.c_str()), 0);
  EXPECT_EQ(PipeDirectory(), "");
}

struct RuntimeDirectoryCase {
  const char* name;
  // Sets XDG_RUNTIME_DIR (or not) to something that must not be used, given a private scratch
  // directory.
  bool (*prepare)(const std::string& scratch);
};

const RuntimeDirectoryCase kUnusableRuntimeDirectories[] = {
    {"Unset", [](const std::string&) { return unsetenv("XDG_RUNTIME_DIR") == 0; }},
    {"Empty", [](const std::string&) { return setenv("XDG_RUNTIME_DIR", "", 1) == 0; }},
    {"Relative", [](const std::string&) { return setenv("XDG_RUNTIME_DIR", "run/user", 1) == 0; }},
    {"Missing",
     [](const std::string& s) { return setenv("XDG_RUNTIME_DIR", (s + "/gone").c_str(), 1) == 0; }},
    {"RegularFile",
     [](const std::string& s) {
       return WriteFileWithMode(s + "/file", {}, 0600) &&
              setenv("XDG_RUNTIME_DIR", (s + "/file").c_str(), 1) == 0;
     }},
    {"Symlink",
     [](const std::string& s) {
       return symlink(s.c_str(), (s + "/link").c_str()) == 0 &&
              setenv("XDG_RUNTIME_DIR", (s + "/link").c_str(), 1) == 0;
     }},
};

void PrintTo(const RuntimeDirectoryCase& runtime, std::ostream* out) { *out << runtime.name; }

class FallbackPipeDirectoryTest : public UserDirectoryTest,
                                  public ::testing::WithParamInterface<RuntimeDirectoryCase> {};

TEST_P(FallbackPipeDirectoryTest, UsesTmpWhenTheRuntimeDirectoryIsUnusable) {
  ASSERT_TRUE(GetParam().prepare(root()));
  const std::string expected = "/tmp/sealpipe-" + std::to_string(geteuid());
  EXPECT_EQ(PipeDirectory(), expected);
  struct stat status;
  ASSERT_EQ(lstat(expected.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 077, 0u);
  EXPECT_EQ(status.st_uid, geteuid());
}

INSTANTIATE_TEST_SUITE_P(RuntimeDirectories, FallbackPipeDirectoryTest,
                         ::testing::ValuesIn(kUnusableRuntimeDirectories),
                         [](const ::testing::TestParamInfo<RuntimeDirectoryCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UserDirectoryTest, PipeDirectoryIgnoresARuntimeDirectoryOfAnotherAccount) {
  const std::string runtime = root() + "/run";
  MakeDirectoryOfSecondAccount(runtime, nullptr);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  EXPECT_EQ(PipeDirectory(), "/tmp/sealpipe-" + std::to_string(geteuid()));
  EXPECT_FALSE(std::filesystem::exists(runtime + "/sealpipe"));
}

#endif  // !_WIN32

}  // namespace
