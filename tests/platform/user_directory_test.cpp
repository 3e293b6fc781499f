// Linux: the private directories behind the pipes and the sealing key, and how they are chosen.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>

#include "platform/sealing_test_support.h"

namespace {

using namespace sealpipe::test::sealing;

#if !defined(_WIN32)

// ---------------------------------------------------------------------------------------------
// Linux: where the key and the pipes live

using sealpipe::platform::linux_backend::DescribeRefusal;
using sealpipe::platform::linux_backend::DirectoryRefusal;
using sealpipe::platform::linux_backend::EnsurePrivateDirectory;
using sealpipe::platform::linux_backend::KeyFilePath;
using sealpipe::platform::linux_backend::PipeDirectory;
using sealpipe::platform::linux_backend::PreparePrivateDirectory;

class UserDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
  const std::string& root() const { return root_.path(); }

 private:
  ScratchDirectory root_;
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

TEST_P(FallbackPipeDirectoryTest, UsesTheStateHomeWhenTheRuntimeDirectoryIsUnusable) {
  ASSERT_TRUE(GetParam().prepare(root()));
  ASSERT_EQ(setenv("XDG_STATE_HOME", (root() + "/state").c_str(), 1), 0);
  const std::string expected = root() + "/state/sealpipe";
  EXPECT_EQ(PipeDirectory(), expected);
  struct stat status;
  ASSERT_EQ(lstat(expected.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_EQ(ModeOf(root() + "/state"), 0700u);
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
  ASSERT_EQ(setenv("XDG_STATE_HOME", (root() + "/state").c_str(), 1), 0);
  EXPECT_EQ(PipeDirectory(), root() + "/state/sealpipe");
  EXPECT_FALSE(std::filesystem::exists(runtime + "/sealpipe"));
}

// A runtime directory of ours whose mode is anything but 0700. Open to others, it lets another
// account rename our pipe directory away, or swap it for its own (renameat2 RENAME_EXCHANGE),
// between our check and our connect; lacking owner bits, it is not what the login manager made.
struct RuntimeModeCase {
  const char* name;
  mode_t mode;
};

void PrintTo(const RuntimeModeCase& runtime, std::ostream* out) { *out << runtime.name; }

const RuntimeModeCase kUntrustedRuntimeModes[] = {
    {"Mode0777", 0777}, {"Mode1777", 01777}, {"Mode0770", 0770},
    {"Mode0750", 0750}, {"Mode0701", 0701},  {"Mode0500", 0500},
};

class UntrustedRuntimeModeTest : public UserDirectoryTest,
                                 public ::testing::WithParamInterface<RuntimeModeCase> {};

TEST_P(UntrustedRuntimeModeTest, IsNotUsedForPipes) {
  const std::string runtime = root() + "/run";
  ASSERT_TRUE(MakeDirectoryWithMode(runtime, GetParam().mode));
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_STATE_HOME", (root() + "/state").c_str(), 1), 0);
  EXPECT_EQ(PipeDirectory(), root() + "/state/sealpipe");
  EXPECT_FALSE(std::filesystem::exists(runtime + "/sealpipe"));
  EXPECT_EQ(ModeOf(runtime), GetParam().mode) << "the runtime directory was changed";
}

INSTANTIATE_TEST_SUITE_P(RuntimeModes, UntrustedRuntimeModeTest,
                         ::testing::ValuesIn(kUntrustedRuntimeModes),
                         [](const ::testing::TestParamInfo<RuntimeModeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UserDirectoryTest, PipeDirectoryIsRefusedOnceItsRuntimeDirectoryIsOpened) {
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", root().c_str(), 1), 0);
  ASSERT_EQ(PipeDirectory(), root() + "/sealpipe");
  // Chosen once, but trusted only while it stays closed: no silent move to another directory
  // (a server and its clients would part ways), and back once it is closed again.
  ASSERT_EQ(chmod(root().c_str(), 0777), 0);
  EXPECT_EQ(PipeDirectory(), "");
  ASSERT_EQ(chmod(root().c_str(), 0700), 0);
  EXPECT_EQ(PipeDirectory(), root() + "/sealpipe");
}

// Without an absolute XDG_STATE_HOME the pipes go under HOME. Each case is a process of its
// own: the choice is made once per process.
struct StateHomeCase {
  const char* name;
  const char* value;  // null: unset
};

void PrintTo(const StateHomeCase& state, std::ostream* out) { *out << state.name; }

const StateHomeCase kStateHomesNotFollowed[] = {
    {"Unset", nullptr}, {"Empty", ""}, {"Relative", "relative/state"}};

class StateHomeFallbackTest : public UserDirectoryTest,
                              public ::testing::WithParamInterface<StateHomeCase> {};

TEST_P(StateHomeFallbackTest, PipeDirectoryIsUnderHome) {
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  ASSERT_EQ(setenv("HOME", root().c_str(), 1), 0);
  if (GetParam().value == nullptr) {
    ASSERT_EQ(unsetenv("XDG_STATE_HOME"), 0);
  } else {
    ASSERT_EQ(setenv("XDG_STATE_HOME", GetParam().value, 1), 0);
  }
  EXPECT_EQ(PipeDirectory(), root() + "/.local/state/sealpipe");
  for (const char* created : {"/.local", "/.local/state", "/.local/state/sealpipe"}) {
    SCOPED_TRACE(created);
    EXPECT_EQ(ModeOf(root() + created), 0700u);
  }
}

INSTANTIATE_TEST_SUITE_P(StateHomes, StateHomeFallbackTest,
                         ::testing::ValuesIn(kStateHomesNotFollowed),
                         [](const ::testing::TestParamInfo<StateHomeCase>& info) {
                           return std::string(info.param.name);
                         });

// A state home others may write to would let them rename the pipe directory away or swap it
// for one of theirs, as an open runtime directory would: refused, and nothing made inside.
class WritableStateHomeTest : public UserDirectoryTest,
                              public ::testing::WithParamInterface<mode_t> {};

TEST_P(WritableStateHomeTest, IsNotUsedForPipes) {
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  const std::string state_home = root() + "/state";
  ASSERT_TRUE(MakeDirectoryWithMode(state_home, GetParam()));
  ASSERT_EQ(setenv("XDG_STATE_HOME", state_home.c_str(), 1), 0);
  EXPECT_EQ(PipeDirectory(), "");
  EXPECT_FALSE(std::filesystem::exists(state_home + "/sealpipe"));
  EXPECT_EQ(ModeOf(state_home), GetParam()) << "the state home was changed";
}

INSTANTIATE_TEST_SUITE_P(Modes, WritableStateHomeTest,
                         ::testing::Values(mode_t{0770}, mode_t{0777}, mode_t{01777}, mode_t{0702}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[16];
                           std::snprintf(name, sizeof(name), "Mode%04o",
                                         static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

TEST_F(UserDirectoryTest, PipeDirectoryIsRefusedOnceItsStateHomeIsOpened) {
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  ASSERT_EQ(setenv("XDG_STATE_HOME", root().c_str(), 1), 0);
  ASSERT_EQ(PipeDirectory(), root() + "/sealpipe");
  ASSERT_EQ(chmod(root().c_str(), 0777), 0);
  EXPECT_EQ(PipeDirectory(), "");
  ASSERT_EQ(chmod(root().c_str(), 0700), 0);
  EXPECT_EQ(PipeDirectory(), root() + "/sealpipe");
}

// ---------------------------------------------------------------------------------------------
// Linux: any umask, and what an earlier run left behind

// Each place the backend creates, reached from nothing under umask 0777, which turns every
// mkdir(..., 0700) into mode 0. Without root's permission bypass a directory of mode 0 can be
// neither opened nor entered, so only a repair that needs no access to it makes this pass.
struct StrictUmaskCase {
  const char* name;
  // Points the environment at the place under `root` and returns the path the call gives.
  std::string (*prepare)(const std::string& root);
  std::string (*call)();
  // Directories below `root` that the call creates.
  std::vector<const char*> created;
};

void PrintTo(const StrictUmaskCase& place, std::ostream* out) { *out << place.name; }

const StrictUmaskCase kStrictUmaskCases[] = {
    {"PipeDirectoryInTheRuntimeDirectory",
     [](const std::string& root) {
       setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
       return root + "/sealpipe";
     },
     PipeDirectory,
     {"/sealpipe"}},
    {"PipeDirectoryInTheStateHome",
     [](const std::string& root) {
       unsetenv("XDG_RUNTIME_DIR");
       setenv("XDG_STATE_HOME", (root + "/state/home").c_str(), 1);
       return root + "/state/home/sealpipe";
     },
     PipeDirectory,
     {"/state", "/state/home", "/state/home/sealpipe"}},
    {"KeyDirectory",
     [](const std::string& root) {
       setenv("XDG_DATA_HOME", (root + "/data/home").c_str(), 1);
       return root + "/data/home/sealpipe/seal.key";
     },
     KeyFilePath,
     {"/data", "/data/home", "/data/home/sealpipe"}},
};

class StrictUmaskTest : public UserDirectoryTest,
                        public ::testing::WithParamInterface<StrictUmaskCase> {};

TEST_P(StrictUmaskTest, CreatesUsablePrivateDirectories) {
  const std::string expected = GetParam().prepare(root());
  const mode_t previous = umask(0777);
  const std::string first = GetParam().call();
  const std::string second = GetParam().call();
  umask(previous);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  for (const char* created : GetParam().created) {
    SCOPED_TRACE(created);
    EXPECT_EQ(ModeOf(root() + created), 0700u);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, StrictUmaskTest, ::testing::ValuesIn(kStrictUmaskCases),
                         [](const ::testing::TestParamInfo<StrictUmaskCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UserDirectoryTest, SealingWorksUnderAStrictUmaskFromNothing) {
  ASSERT_EQ(setenv("XDG_DATA_HOME", (root() + "/data").c_str(), 1), 0);
  const mode_t previous = umask(0777);
  const Bytes blob = Seal({1, 2, 3});
  const OpenResult opened = Open(blob);
  umask(previous);
  ASSERT_FALSE(blob.empty());
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.opened, (Bytes{1, 2, 3}));
  EXPECT_EQ(ModeOf(root() + "/data"), 0700u);
  EXPECT_EQ(ModeOf(root() + "/data/sealpipe"), 0700u);
  EXPECT_EQ(ModeOf(root() + "/data/sealpipe/seal.key"), 0600u);
}

// A directory of ours that nobody else can reach but that lacks some of the owner's own bits,
// as a run under a strict umask left it in earlier builds: given mode 0700 and used, with what
// it holds kept.
class LeftClosedDirectoryTest : public UserDirectoryTest,
                                public ::testing::WithParamInterface<mode_t> {};

TEST_P(LeftClosedDirectoryTest, IsRepairedAndUsed) {
  const std::string path = root() + "/private";
  ASSERT_TRUE(MakeDirectoryWithMode(path, 0700));
  ASSERT_TRUE(WriteFileWithMode(path + "/kept", {7}, 0600));
  ASSERT_EQ(chmod(path.c_str(), GetParam()), 0);
  EXPECT_TRUE(EnsurePrivateDirectory(path));
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ReadFileBytes(path + "/kept"), Bytes{7});
}

INSTANTIATE_TEST_SUITE_P(Modes, LeftClosedDirectoryTest,
                         ::testing::Values(mode_t{0000}, mode_t{0100}, mode_t{0300}, mode_t{0400},
                                           mode_t{0500}, mode_t{0600}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[16];
                           std::snprintf(name, sizeof(name), "Mode%04o",
                                         static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

// The whole chain an earlier run under umask 0777 left: every directory it made has mode 0, so
// without the repair not even the next component could be looked up.
TEST_F(UserDirectoryTest, PlacesLeftWithModeZeroByAnEarlierRunAreRepaired) {
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  ASSERT_EQ(setenv("XDG_STATE_HOME", (root() + "/state").c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_DATA_HOME", (root() + "/data").c_str(), 1), 0);
  const char* const kLeft[] = {"/state", "/state/sealpipe", "/data", "/data/sealpipe"};
  for (const char* left : kLeft) ASSERT_TRUE(MakeDirectoryWithMode(root() + left, 0700));
  // Closed innermost first, while the outer ones can still be entered.
  for (auto left = std::rbegin(kLeft); left != std::rend(kLeft); ++left) {
    ASSERT_EQ(chmod((root() + *left).c_str(), 0), 0);
  }
  EXPECT_EQ(PipeDirectory(), root() + "/state/sealpipe");
  EXPECT_EQ(KeyFilePath(), root() + "/data/sealpipe/seal.key");
  for (const char* left : kLeft) {
    SCOPED_TRACE(left);
    EXPECT_EQ(ModeOf(root() + left), 0700u);
  }
}

// What is refused, and why: an existing directory that is not ours to repair is left as it is.
struct RefusalCase {
  const char* name;
  bool (*prepare)(const std::string& path);
  DirectoryRefusal refusal;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

const RefusalCase kRefusalCases[] = {
    {"GroupCanRead", [](const std::string& p) { return MakeDirectoryWithMode(p, 0750); },
     DirectoryRefusal::kOpenToOthers},
    {"OthersCanEnter", [](const std::string& p) { return MakeDirectoryWithMode(p, 0701); },
     DirectoryRefusal::kOpenToOthers},
    {"ClosedToUsButOpenToOthers",
     [](const std::string& p) { return MakeDirectoryWithMode(p, 0007); },
     DirectoryRefusal::kOpenToOthers},
    {"Symlink",
     [](const std::string& p) {
       return MakeDirectoryWithMode(p + ".real", 0700) &&
              symlink((p + ".real").c_str(), p.c_str()) == 0;
     },
     DirectoryRefusal::kNotADirectory},
    {"RegularFile", [](const std::string& p) { return WriteFileWithMode(p, {1}, 0600); },
     DirectoryRefusal::kNotADirectory},
    {"MissingParent", [](const std::string&) { return true; }, DirectoryRefusal::kUnreachable},
};

class DirectoryRefusalTest : public UserDirectoryTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DirectoryRefusalTest, NamesTheReasonAndLeavesThePathAlone) {
  const std::string path =
      root() +
      (GetParam().refusal == DirectoryRefusal::kUnreachable ? "/missing/private" : "/private");
  ASSERT_TRUE(GetParam().prepare(path)) << std::strerror(errno);
  const PathState before = StateOf(path);
  EXPECT_EQ(PreparePrivateDirectory(path), GetParam().refusal)
      << DescribeRefusal(PreparePrivateDirectory(path));
  EXPECT_TRUE(StateOf(path) == before) << "the path was changed";
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectoryRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UserDirectoryTest, DirectoryOfAnotherAccountIsRefusedAsNotOwned) {
  const std::string path = root() + "/private";
  MakeDirectoryOfSecondAccount(path, nullptr);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(PreparePrivateDirectory(path), DirectoryRefusal::kNotOwned);
  EXPECT_EQ(ModeOf(path), 0u) << "another account's directory was repaired";
}

#endif  // !_WIN32

}  // namespace
