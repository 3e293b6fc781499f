// Linux: the sealing key file: how it is created, read, shared between processes and refused
// when another account could have planted or read it.
#include <gtest/gtest.h>

#include "platform/sealing_test_support.h"

namespace {

using namespace sealpipe::test::sealing;

#if !defined(_WIN32)

// ---------------------------------------------------------------------------------------------
// Linux: the key file

TEST_F(SealingTest, FirstSealCreatesAPrivateKeyFile) {
  ASSERT_FALSE(Seal({1, 2, 3}).empty());
  EXPECT_EQ(sealpipe::platform::posix::KeyFilePath(), KeyPath());
  struct stat key_status;
  ASSERT_EQ(lstat(KeyPath().c_str(), &key_status), 0);
  EXPECT_TRUE(S_ISREG(key_status.st_mode));
  EXPECT_EQ(key_status.st_mode & 07777, 0600u);
  EXPECT_EQ(key_status.st_uid, geteuid());
  EXPECT_EQ(key_status.st_size, static_cast<off_t>(kKeySize));
  EXPECT_EQ(ModeOf(KeyDirectory()), 0700u);
  // The temporary the key was written to before being linked into place is gone.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(KeyDirectory())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"seal.key"});
}

TEST_F(SealingTest, KeyFileIsCreatedWithExactModesWhateverTheUmask) {
  // Too permissive a umask must not open the key up; one that strips the owner's own bits
  // must not leave a key that the next process cannot read back (root would not notice).
  for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::error_code ignored;
    std::filesystem::remove_all(KeyDirectory(), ignored);
    // Each round needs a fresh process to create the key again, so seal in a child.
    const std::vector<ChildSeal> children = SealInChildProcesses(1,
                                                                 [mask] {
                                                                   umask(mask);
                                                                   return true;
                                                                 },
                                                                 {7});
    ASSERT_EQ(children.size(), 1u);
    ASSERT_TRUE(children[0].ok) << children[0].failure;
    EXPECT_EQ(ModeOf(KeyPath()), 0600u);
    EXPECT_EQ(ModeOf(KeyDirectory()), 0700u);
  }
}

TEST_F(SealingTest, ExistingKeyFileIsUsed) {
  const Bytes key = RandomKey();
  ASSERT_TRUE(MakeDirectoryWithMode(KeyDirectory(), 0700));
  // Owner-only read access is as private as 0600.
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), key, 0400));
  const Bytes payload = PseudoRandomBytes(40, 7);

  const OpenResult opened = Open(SealWithKey(key, payload));
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.opened, payload);
  EXPECT_EQ(OpenWithKey(key, Seal(payload)), payload);
}

TEST_F(SealingTest, LoadedKeyIsNotReadAgain) {
  const Bytes payload = PseudoRandomBytes(16, 8);
  const Bytes before = Seal(payload);
  ASSERT_FALSE(before.empty());
  const Bytes original_key = ReadFileBytes(KeyPath());
  ASSERT_EQ(original_key.size(), kKeySize);

  // Whatever happens to the file now, this process keeps sealing with the key it loaded.
  ASSERT_EQ(unlink(KeyPath().c_str()), 0);
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), RandomKey(), 0600));
  const Bytes after = Seal(payload);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(OpenWithKey(original_key, after), payload);
  const OpenResult opened = Open(before);
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.opened, payload);
}

TEST_F(SealingTest, RefusedKeyIsRetriedOnTheNextCall) {
  const Bytes key = RandomKey();
  ASSERT_TRUE(MakeDirectoryWithMode(KeyDirectory(), 0700));
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), key, 0644));
  EXPECT_TRUE(Seal({1}).empty());

  ASSERT_EQ(chmod(KeyPath().c_str(), 0600), 0);
  const Bytes blob = Seal({1});
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(OpenWithKey(key, blob), Bytes{1});
}

TEST_F(SealingTest, ProcessesCreatingTheKeyAtOnceAgreeOnOne) {
  constexpr int kChildren = 8;
  const Bytes payload = PseudoRandomBytes(24, 9);
  // Nothing sealed in this process yet: the children start without a loaded key.
  const std::vector<ChildSeal> children = SealInChildProcesses(
      kChildren, [] { return true; }, payload);
  ASSERT_EQ(children.size(), static_cast<size_t>(kChildren));
  for (size_t index = 0; index < children.size(); ++index) {
    SCOPED_TRACE("child " + std::to_string(index));
    ASSERT_TRUE(children[index].ok) << children[index].failure;
    // This process loads the key from the file; every child's blob must open under it.
    const OpenResult opened = Open(children[index].blob);
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.opened, payload);
  }
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(KeyDirectory())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"seal.key"}) << "a temporary key file was left";
}

TEST_F(SealingTest, BlobSealedUnderAnotherKeyDoesNotOpen) {
  TemporaryDirectory other_data_home;
  ASSERT_FALSE(other_data_home.path().empty());
  const Bytes payload = PseudoRandomBytes(30, 10);
  // The child stands for another account: same code, its own key file. It has to be forked
  // before this process seals anything, or it would inherit this process's loaded key.
  const std::vector<ChildSeal> children = SealInChildProcesses(
      1, [&] { return setenv("XDG_DATA_HOME", other_data_home.path().c_str(), 1) == 0; }, payload);
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(children[0].ok) << children[0].failure;

  // Our own key works, so the refusal below is about the key, not a broken setup.
  const Bytes own = Seal(payload);
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(Open(own).ok);

  const OpenResult foreign = Open(children[0].blob);
  EXPECT_FALSE(foreign.ok);
  EXPECT_TRUE(foreign.opened.empty());
  EXPECT_NE(ReadFileBytes(KeyPathIn(other_data_home.path())), ReadFileBytes(KeyPath()));
}

TEST_F(SealingTest, BlobSealedByASecondAccountDoesNotOpen) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "running a process as the second account " << kSecondAccount
                 << " needs root; the other-key case is covered by "
                    "BlobSealedUnderAnotherKeyDoesNotOpen";
  }
  const std::optional<SecondAccount> account = EnsureSecondAccount();
  ASSERT_TRUE(account.has_value()) << "could not create the account " << kSecondAccount;
  // Under /tmp, not TMPDIR: the second account has to be able to reach its home.
  TemporaryDirectory other_home("/tmp");
  ASSERT_FALSE(other_home.path().empty());
  ASSERT_EQ(chown(other_home.path().c_str(), account->uid, account->gid), 0);
  const Bytes payload = PseudoRandomBytes(30, 11);
  // This account's key is planted rather than made by a first seal: both children below have
  // to be forked before this process loads a key, or they would inherit it.
  const Bytes own_key = RandomKey();
  ASSERT_TRUE(MakeDirectoryWithMode(KeyDirectory(), 0700));
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), own_key, 0600));

  const std::vector<ChildSeal> children = SealInChildProcesses(
      1, [&] { return BecomeSecondAccount(*account, other_home.path()); }, payload);
  // Nor can the second account borrow this account's key by pointing at its key directory.
  const std::vector<ChildSeal> borrowers = SealInChildProcesses(
      1,
      [&] {
        return BecomeSecondAccount(*account, other_home.path()) &&
               setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1) == 0;
      },
      payload);

  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(children[0].ok) << children[0].failure;
  struct stat other_key;
  ASSERT_EQ(lstat(KeyPathIn(other_home.path()).c_str(), &other_key), 0);
  EXPECT_EQ(other_key.st_uid, account->uid);
  EXPECT_EQ(other_key.st_mode & 07777, 0600u);

  const Bytes own = Seal(payload);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(OpenWithKey(own_key, own), payload);
  const OpenResult foreign = Open(children[0].blob);
  EXPECT_FALSE(foreign.ok);
  EXPECT_TRUE(foreign.opened.empty());

  ASSERT_EQ(borrowers.size(), 1u);
  EXPECT_EQ(borrowers[0].exit_code, kChildSealFailed)
      << (borrowers[0].ok ? "the second account sealed under root's key" : borrowers[0].failure);
}

// A key file, or the directory holding it, that another account could have planted or read:
// sealing and opening both refuse, and nothing about the planted file is changed.
struct KeyRefusalCase {
  const char* name;
  bool needs_second_account;
  // Plants a usable `key` in an unacceptable way under `data_home`.
  bool (*plant)(const std::string& data_home, const Bytes& key, const SecondAccount* other);
};

void PrintTo(const KeyRefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

// The planters below take their one parameter as a template argument, so that each variant is
// itself a `plant` function for the table.
template <mode_t kMode>
bool PlantKeyWithMode(const std::string& data_home, const Bytes& key, const SecondAccount*) {
  return MakeDirectoryWithMode(KeyDirectoryIn(data_home), 0700) &&
         WriteFileWithMode(KeyPathIn(data_home), key, kMode);
}

template <mode_t kMode>
bool PlantKeyInDirectoryWithMode(const std::string& data_home, const Bytes& key,
                                 const SecondAccount*) {
  return MakeDirectoryWithMode(KeyDirectoryIn(data_home), 0700) &&
         WriteFileWithMode(KeyPathIn(data_home), key, 0600) &&
         chmod(KeyDirectoryIn(data_home).c_str(), kMode) == 0;
}

template <size_t kSize>
bool PlantKeyOfSize(const std::string& data_home, const Bytes& key, const SecondAccount*) {
  Bytes content = key;
  content.resize(kSize, 0x5A);
  return MakeDirectoryWithMode(KeyDirectoryIn(data_home), 0700) &&
         WriteFileWithMode(KeyPathIn(data_home), content, 0600);
}

const KeyRefusalCase kKeyRefusalCases[] = {
    {"KeyIsSymlink", false,
     [](const std::string& data_home, const Bytes& key, const SecondAccount*) {
       const std::string real = data_home + "/real.key";
       return MakeDirectoryWithMode(KeyDirectoryIn(data_home), 0700) &&
              WriteFileWithMode(real, key, 0600) &&
              symlink(real.c_str(), KeyPathIn(data_home).c_str()) == 0;
     }},
    {"KeyMode0644", false, PlantKeyWithMode<0644>},
    {"KeyMode0640", false, PlantKeyWithMode<0640>},
    {"KeyMode0604", false, PlantKeyWithMode<0604>},
    {"KeyMode0620", false, PlantKeyWithMode<0620>},
    {"KeyOneByteShort", false, PlantKeyOfSize<kKeySize - 1>},
    {"KeyOneByteLong", false, PlantKeyOfSize<kKeySize + 1>},
    {"KeyEmpty", false, PlantKeyOfSize<0>},
    {"KeyIsDirectory", false,
     [](const std::string& d, const Bytes&, const SecondAccount*) {
       return MakeDirectoryWithMode(KeyDirectoryIn(d), 0700) &&
              MakeDirectoryWithMode(KeyPathIn(d), 0700);
     }},
    // Opening a FIFO for reading would block until a writer came; the refusal must not hang.
    {"KeyIsFifo", false,
     [](const std::string& d, const Bytes&, const SecondAccount*) {
       return MakeDirectoryWithMode(KeyDirectoryIn(d), 0700) &&
              mkfifo(KeyPathIn(d).c_str(), 0600) == 0;
     }},
    {"DirectoryGroupWritable", false, PlantKeyInDirectoryWithMode<0770>},
    {"DirectoryOthersCanEnter", false, PlantKeyInDirectoryWithMode<0701>},
    {"DirectoryIsSymlink", false,
     [](const std::string& d, const Bytes& k, const SecondAccount*) {
       const std::string real = d + "/real";
       return MakeDirectoryWithMode(real, 0700) && WriteFileWithMode(real + "/seal.key", k, 0600) &&
              symlink(real.c_str(), KeyDirectoryIn(d).c_str()) == 0;
     }},
    {"KeyOwnedBySecondAccount", true,
     [](const std::string& d, const Bytes& k, const SecondAccount* other) {
       return PlantKeyWithMode<0600>(d, k, other) &&
              lchown(KeyPathIn(d).c_str(), other->uid, other->gid) == 0;
     }},
    {"DirectoryOwnedBySecondAccount", true,
     [](const std::string& d, const Bytes& k, const SecondAccount* other) {
       return PlantKeyWithMode<0600>(d, k, other) &&
              lchown(KeyDirectoryIn(d).c_str(), other->uid, other->gid) == 0;
     }},
};

class KeyRefusalTest : public SealingTest, public ::testing::WithParamInterface<KeyRefusalCase> {};

TEST_P(KeyRefusalTest, SealingAndOpeningFailAndLeaveItAlone) {
  std::optional<SecondAccount> other;
  if (GetParam().needs_second_account) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "giving a file to the second account " << kSecondAccount << " needs root";
    }
    other = EnsureSecondAccount();
    ASSERT_TRUE(other.has_value()) << "could not create the account " << kSecondAccount;
  }
  const Bytes key = RandomKey();
  ASSERT_TRUE(GetParam().plant(data_home_.path(), key, other ? &*other : nullptr))
      << std::strerror(errno);
  const PathState key_before = StateOf(KeyPath());
  const PathState directory_before = StateOf(KeyDirectory());

  Bytes sealed = {1, 2, 3};
  const Bytes payload = {4, 5, 6};
  EXPECT_FALSE(SealForCurrentUser(payload.data(), static_cast<uint32_t>(payload.size()), sealed));
  EXPECT_TRUE(sealed.empty());
  // A blob that the planted key would open must not open either.
  const OpenResult opened = Open(SealWithKey(key, payload));
  EXPECT_FALSE(opened.ok);
  EXPECT_TRUE(opened.opened.empty());

  EXPECT_TRUE(StateOf(KeyPath()) == key_before) << "the key path was changed";
  EXPECT_TRUE(StateOf(KeyDirectory()) == directory_before) << "the key directory was changed";
}

INSTANTIATE_TEST_SUITE_P(Planted, KeyRefusalTest, ::testing::ValuesIn(kKeyRefusalCases),
                         [](const ::testing::TestParamInfo<KeyRefusalCase>& info) {
                           return std::string(info.param.name);
                         });

#endif  // !_WIN32

}  // namespace
