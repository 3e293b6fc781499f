// Linux: the sealing key file: how it is created, read, shared between processes and refused
// when another account could have planted or read it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sealing_test_support.h"
#include "support/poll_until.h"

namespace {

using namespace sealpipe::test::sealing;

#if !defined(_WIN32)

// ---------------------------------------------------------------------------------------------
// Linux: the key file

TEST_F(SealingTest, FirstSealCreatesAPrivateKeyFile) {
  ASSERT_FALSE(Seal({1, 2, 3}).empty());
  EXPECT_EQ(sealpipe::platform::linux_backend::KeyFilePath(), KeyPath());
  struct stat key_status;
  ASSERT_EQ(lstat(KeyPath().c_str(), &key_status), 0);
  EXPECT_TRUE(S_ISREG(key_status.st_mode));
  EXPECT_EQ(key_status.st_mode & 07777, 0600u);
  EXPECT_EQ(key_status.st_uid, geteuid());
  EXPECT_EQ(key_status.st_size, static_cast<off_t>(kKeySize));
  EXPECT_EQ(ModeOf(KeyDirectory()), 0700u);
  // The temporary the key was written to before being linked into place is gone.
  EXPECT_EQ(EntriesOf(KeyDirectory()), std::vector<std::string>{"seal.key"});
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

// Sealing looks at the key file once a second; this waits past that, so that the next seal
// has certainly compared the file with the key it holds.
void WaitPastTheKeyFileCheck() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

TEST_F(SealingTest, LoadedKeyIsNotReadAgainWhileItsFileStaysTheSame) {
  const Bytes payload = PseudoRandomBytes(16, 8);
  const Bytes before = Seal(payload);
  ASSERT_FALSE(before.empty());
  const Bytes original_key = ReadFileBytes(KeyPath());
  ASSERT_EQ(original_key.size(), kKeySize);
  struct stat original;
  ASSERT_EQ(lstat(KeyPath().c_str(), &original), 0);

  // Other bytes in the same file, with the same size and modification time: what sealing
  // compares has not changed, so the file is not read again however long the process seals.
  const Bytes other_key = RandomKey();
  const int file = open(KeyPath().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(write(file, other_key.data(), other_key.size()),
            static_cast<ssize_t>(other_key.size()));
  ASSERT_EQ(close(file), 0);
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, KeyPath().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  WaitPastTheKeyFileCheck();
  const Bytes after = Seal(payload);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(OpenWithKey(original_key, after), payload);
  EXPECT_EQ(sealpipe::platform::SealingKeyGeneration(), 1u);
  const OpenResult opened = Open(before);
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.opened, payload);
}

TEST_F(SealingTest, KeyGenerationIsZeroUntilAKeyIsLoaded) {
  EXPECT_EQ(sealpipe::platform::SealingKeyGeneration(), 0u);
  // Asking does not make a key.
  EXPECT_TRUE(EntriesOf(data_home_.path()).empty());
  ASSERT_FALSE(Seal({1}).empty());
  EXPECT_EQ(sealpipe::platform::SealingKeyGeneration(), 1u);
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
  EXPECT_EQ(EntriesOf(KeyDirectory()), std::vector<std::string>{"seal.key"})
      << "a temporary key file was left";
}

TEST_F(SealingTest, BlobSealedUnderAnotherKeyDoesNotOpen) {
  ScratchDirectory other_data_home;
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
  ScratchDirectory other_home("/tmp");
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

// ---------------------------------------------------------------------------------------------
// Linux: the key file changing while a process runs

// Puts `key` in place the way another process would: written beside the key and renamed over
// it, so the key file is a new inode.
bool ReplaceKey(const std::string& path, const Bytes& key) {
  const std::string temporary = path + ".replacement";
  return WriteFileWithMode(temporary, key, 0600) && rename(temporary.c_str(), path.c_str()) == 0;
}

// Sets the key file's modification time well away from any it had, so that a rewrite in place
// is told apart even on a file system with coarse timestamps.
bool TouchKey(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RewriteKeyInPlace(const std::string& path, const Bytes& content) {
  const int file = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return false;
  const bool written = content.empty() || write(file, content.data(), content.size()) ==
                                              static_cast<ssize_t>(content.size());
  return close(file) == 0 && written && TouchKey(path, 1000000000);
}

struct KeyChangeCase {
  const char* name;
  // Changes the key file at `path` while the process holds the key it read from it. `next` is
  // a usable key that the change may put in place.
  bool (*change)(const std::string& path, const Bytes& next);
  // Whether `next` is the key afterwards; otherwise the file is unusable (or gone).
  bool next_is_usable;
};

void PrintTo(const KeyChangeCase& change, std::ostream* out) { *out << change.name; }

const KeyChangeCase kKeyChanges[] = {
    {"DeletedAndMadeAgain",
     [](const std::string& path, const Bytes& next) {
       return unlink(path.c_str()) == 0 && WriteFileWithMode(path, next, 0600);
     },
     true},
    {"ReplacedByRename", ReplaceKey, true},
    {"RewrittenInPlace", RewriteKeyInPlace, true},
    {"Deleted", [](const std::string& path, const Bytes&) { return unlink(path.c_str()) == 0; },
     false},
    {"Truncated", [](const std::string& path, const Bytes&) { return RewriteKeyInPlace(path, {}); },
     false},
    {"FilledWithGarbage",
     [](const std::string& path, const Bytes&) {
       return RewriteKeyInPlace(path, PseudoRandomBytes(100, 12));
     },
     false},
    {"ReplacedByAKeyOthersCanRead",
     [](const std::string& path, const Bytes& next) {
       return ReplaceKey(path, next) && chmod(path.c_str(), 0644) == 0;
     },
     false},
    {"ReplacedByALink",
     [](const std::string& path, const Bytes& next) {
       const std::string elsewhere = path + ".elsewhere";
       return WriteFileWithMode(elsewhere, next, 0600) && unlink(path.c_str()) == 0 &&
              symlink(elsewhere.c_str(), path.c_str()) == 0;
     },
     false},
};

class KeyChangeTest : public SealingTest, public ::testing::WithParamInterface<KeyChangeCase> {};

// A process follows the key file once a blob fails to open under the key it holds: a usable
// new key becomes its key for opening and sealing; an unusable file changes nothing for its
// own blobs, opens nothing else, and is followed again as soon as a usable key is in its place.
TEST_P(KeyChangeTest, IsFollowedOnlyToAUsableKey) {
  const Bytes first_key = RandomKey();
  const Bytes next_key = RandomKey();
  ASSERT_TRUE(MakeDirectoryWithMode(KeyDirectory(), 0700));
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), first_key, 0600));
  const Bytes payload = PseudoRandomBytes(20, 13);
  const Bytes under_first = Seal(payload);
  ASSERT_EQ(OpenWithKey(first_key, under_first), payload);

  ASSERT_TRUE(GetParam().change(KeyPath(), next_key)) << std::strerror(errno);
  // Nothing fails yet, so nothing is read again: the held key still opens its blobs.
  EXPECT_TRUE(Open(under_first).ok);

  const OpenResult under_next = Open(SealWithKey(next_key, payload));
  if (GetParam().next_is_usable) {
    EXPECT_TRUE(under_next.ok);
    EXPECT_EQ(under_next.opened, payload);
    EXPECT_EQ(OpenWithKey(next_key, Seal(payload)), payload) << "sealing kept the old key";
    // One key at a time: blobs of the key given up fail like any foreign blob.
    EXPECT_FALSE(Open(under_first).ok);
    return;
  }
  EXPECT_FALSE(under_next.ok);
  EXPECT_TRUE(under_next.opened.empty());
  EXPECT_TRUE(Open(under_first).ok);
  EXPECT_EQ(OpenWithKey(first_key, Seal(payload)), payload);

  // A usable key put in place again is followed at the next blob that needs it.
  const Bytes recovered_key = RandomKey();
  ASSERT_TRUE(unlink(KeyPath().c_str()) == 0 || errno == ENOENT) << std::strerror(errno);
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), recovered_key, 0600));
  const OpenResult recovered = Open(SealWithKey(recovered_key, payload));
  EXPECT_TRUE(recovered.ok);
  EXPECT_EQ(recovered.opened, payload);
  EXPECT_EQ(OpenWithKey(recovered_key, Seal(payload)), payload);
}

// A process that only seals never has a blob fail to open, and still follows the key file: a
// usable new key becomes its sealing key within the check interval, and the key generation
// moves with it; an unusable file keeps the held key, until a usable key is put in its place.
TEST_P(KeyChangeTest, IsFollowedBySealingAlone) {
  const Bytes first_key = RandomKey();
  const Bytes next_key = RandomKey();
  ASSERT_TRUE(MakeDirectoryWithMode(KeyDirectory(), 0700));
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), first_key, 0600));
  const Bytes payload = PseudoRandomBytes(20, 15);
  ASSERT_EQ(OpenWithKey(first_key, Seal(payload)), payload);
  const uint64_t first_generation = sealpipe::platform::SealingKeyGeneration();
  EXPECT_NE(first_generation, 0u);

  ASSERT_TRUE(GetParam().change(KeyPath(), next_key)) << std::strerror(errno);
  // Every seal is under one of the two keys, and once under the new one it stays there.
  int under_first = 0;
  int under_next = 0;
  int under_neither = 0;
  int back_to_first = 0;
  const auto seal_once = [&] {
    const Bytes blob = Seal(payload);
    if (OpenWithKey(next_key, blob) == payload) {
      ++under_next;
    } else if (OpenWithKey(first_key, blob) == payload) {
      ++under_first;
      if (under_next > 0) ++back_to_first;
    } else {
      ++under_neither;
    }
  };
  if (GetParam().next_is_usable) {
    EXPECT_TRUE(sealpipe::test::PollUntil([&] {
      seal_once();
      return under_next > 0;
    })) << "sealing kept the old key";
    for (int round = 0; round < 20; ++round) seal_once();
    EXPECT_EQ(under_neither, 0);
    EXPECT_EQ(back_to_first, 0);
    EXPECT_GT(sealpipe::platform::SealingKeyGeneration(), first_generation);
    return;
  }
  WaitPastTheKeyFileCheck();
  for (int round = 0; round < 20; ++round) seal_once();
  EXPECT_EQ(under_first, 20);
  EXPECT_EQ(sealpipe::platform::SealingKeyGeneration(), first_generation);
  EXPECT_TRUE(Open(SealWithKey(first_key, payload)).ok);

  const Bytes recovered_key = RandomKey();
  ASSERT_TRUE(unlink(KeyPath().c_str()) == 0 || errno == ENOENT) << std::strerror(errno);
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), recovered_key, 0600));
  EXPECT_TRUE(sealpipe::test::PollUntil([&] {
    return OpenWithKey(recovered_key, Seal(payload)) == payload;
  })) << "sealing did not follow the usable key put back";
  EXPECT_GT(sealpipe::platform::SealingKeyGeneration(), first_generation);
}

INSTANTIATE_TEST_SUITE_P(Changes, KeyChangeTest, ::testing::ValuesIn(kKeyChanges),
                         [](const ::testing::TestParamInfo<KeyChangeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SealingTest, ThreadsMeetingAKeyChangeAllFollowIt) {
  const Bytes first_key = RandomKey();
  const Bytes next_key = RandomKey();
  ASSERT_TRUE(MakeDirectoryWithMode(KeyDirectory(), 0700));
  ASSERT_TRUE(WriteFileWithMode(KeyPath(), first_key, 0600));
  const Bytes payload = PseudoRandomBytes(20, 14);
  ASSERT_EQ(OpenWithKey(first_key, Seal(payload)), payload);
  ASSERT_TRUE(ReplaceKey(KeyPath(), next_key));

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  const Bytes under_next = SealWithKey(next_key, payload);
  Bytes damaged = under_next;
  damaged.back() ^= 0x01;
  std::atomic<int> opened{0};
  std::atomic<int> damaged_opened{0};
  std::atomic<int> sealed_under_next{0};
  RunTogether(kThreads, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      if (Open(under_next).ok) opened.fetch_add(1);
      if (Open(damaged).ok) damaged_opened.fetch_add(1);
      if (OpenWithKey(next_key, Seal(payload)) == payload) sealed_under_next.fetch_add(1);
    }
  });
  EXPECT_EQ(opened.load(), kThreads * kRounds);
  EXPECT_EQ(damaged_opened.load(), 0);
  // Every seal comes after an open that succeeded only under the new key.
  EXPECT_EQ(sealed_under_next.load(), kThreads * kRounds);
}

#endif  // !_WIN32

}  // namespace
