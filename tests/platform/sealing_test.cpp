// Sealing for the current user account, on both backends, and on Linux the key file and the
// private directories behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "platform/linux/user_directory.h"
#include "support/second_account.h"
#endif

namespace {

using sealpipe::platform::OpenForCurrentUser;
using sealpipe::platform::SealForCurrentUser;

using Bytes = std::vector<uint8_t>;

Bytes PseudoRandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes bytes(size);
  for (uint8_t& value : bytes) {
    value = static_cast<uint8_t>(byte(generator));
  }
  return bytes;
}

// Seals with the contract's call; an empty result means the call failed.
Bytes Seal(const Bytes& data) {
  Bytes sealed;
  if (!SealForCurrentUser(data.data(), static_cast<uint32_t>(data.size()), sealed)) {
    return Bytes();
  }
  return sealed;
}

// Whether `blob` opens, and to what. `opened` starts non-empty so that a failure that forgets to
// clear it is caught.
struct OpenResult {
  bool ok;
  Bytes opened;
};

OpenResult Open(const Bytes& blob, size_t size) {
  OpenResult result{false, Bytes{0xEE, 0xEE}};
  result.ok = OpenForCurrentUser(blob.data(), static_cast<uint32_t>(size), result.opened);
  return result;
}

OpenResult Open(const Bytes& blob) { return Open(blob, blob.size()); }

#if !defined(_WIN32)

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 24;
constexpr size_t kMacSize = 16;
using sealpipe::test::BecomeSecondAccount;
using sealpipe::test::EnsureSecondAccount;
using sealpipe::test::SecondAccount;
constexpr const char* kSecondAccount = sealpipe::test::kSecondAccountName;

std::string TemporaryBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

// A fresh directory (mode 0700, from mkdtemp), removed with everything in it at the end.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& base = TemporaryBase()) {
    std::string pattern = base + "/sealpipe-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// lstat's view of a path, to show that a refused key or directory was left exactly as it was.
struct PathState {
  bool exists = false;
  mode_t mode = 0;
  uid_t owner = 0;
  off_t size = 0;
  Bytes content;

  bool operator==(const PathState& other) const {
    return exists == other.exists && mode == other.mode && owner == other.owner &&
           size == other.size && content == other.content;
  }
};

Bytes ReadFileBytes(const std::string& path) {
  Bytes content;
  const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) {
    return content;
  }
  struct stat status;
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
    uint8_t chunk[256];
    for (ssize_t count; (count = read(file, chunk, sizeof(chunk))) > 0;) {
      content.insert(content.end(), chunk, chunk + count);
    }
  }
  close(file);
  return content;
}

PathState StateOf(const std::string& path) {
  PathState state;
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) {
    state.exists = true;
    state.mode = status.st_mode;
    state.owner = status.st_uid;
    state.size = status.st_size;
    state.content = ReadFileBytes(path);
  }
  return state;
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Creates a file with exactly `mode`, whatever the umask.
bool WriteFileWithMode(const std::string& path, const Bytes& content, mode_t mode) {
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) {
    return false;
  }
  bool ok = content.empty() ||
            write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = fchmod(file, mode) == 0 && ok;
  return close(file) == 0 && ok;
}

bool MakeDirectoryWithMode(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
}

std::string KeyDirectoryIn(const std::string& data_home) { return data_home + "/sealpipe"; }
std::string KeyPathIn(const std::string& data_home) { return data_home + "/sealpipe/seal.key"; }

Bytes RandomKey() {
  Bytes key(kKeySize);
  EXPECT_GE(sodium_init(), 0);
  randombytes_buf(key.data(), key.size());
  return key;
}

// The blob layout written out independently of the backend: nonce, then MAC and ciphertext.
Bytes SealWithKey(const Bytes& key, const Bytes& data) {
  EXPECT_GE(sodium_init(), 0);
  Bytes blob(kNonceSize + kMacSize + data.size());
  randombytes_buf(blob.data(), kNonceSize);
  const uint8_t nothing = 0;
  crypto_secretbox_easy(blob.data() + kNonceSize, data.empty() ? &nothing : data.data(),
                        data.size(), blob.data(), key.data());
  return blob;
}

std::optional<Bytes> OpenWithKey(const Bytes& key, const Bytes& blob) {
  if (key.size() != kKeySize || blob.size() < kNonceSize + kMacSize) {
    return std::nullopt;
  }
  Bytes opened(blob.size() - kNonceSize - kMacSize);
  uint8_t nothing = 0;
  if (crypto_secretbox_open_easy(opened.empty() ? &nothing : opened.data(),
                                 blob.data() + kNonceSize, blob.size() - kNonceSize, blob.data(),
                                 key.data()) != 0) {
    return std::nullopt;
  }
  return opened;
}

// What one child process sealed.
struct ChildSeal {
  bool ok = false;
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string failure;
  Bytes blob;
};

enum ChildExit { kChildSealed = 0, kChildPrepareFailed, kChildSealFailed, kChildOwnBlobClosed };

std::string DescribeChildExit(int status) {
  if (!WIFEXITED(status)) {
    return "child did not exit normally (status " + std::to_string(status) + ")";
  }
  switch (WEXITSTATUS(status)) {
    case kChildPrepareFailed:
      return "child could not prepare its environment";
    case kChildSealFailed:
      return "sealing failed in the child";
    case kChildOwnBlobClosed:
      return "the child could not open its own blob";
    default:
      return "child exited with " + std::to_string(WEXITSTATUS(status));
  }
}

// Forks `count` children that each run `prepare`, seal `payload`, check that they can open
// their own blob and send it back through a pipe. They all wait on one gate and are released
// together, so that they race for whatever their first seal does (creating the key).
//
// Only fork: a forked child starts with the parent's memory, so the parent must not have sealed
// anything yet, or the children would seal with its loaded key instead of looking for their own.
std::vector<ChildSeal> SealInChildProcesses(int count, const std::function<bool()>& prepare,
                                            const Bytes& payload) {
  int gate[2];
  if (pipe(gate) != 0) {
    return {};
  }
  std::vector<pid_t> children;
  std::vector<int> result_pipes;
  for (int index = 0; index < count; ++index) {
    int result[2];
    if (pipe(result) != 0) {
      break;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(gate[1]);
      close(result[0]);
      char ignored;
      while (read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      if (!prepare()) {
        _exit(kChildPrepareFailed);
      }
      const Bytes blob = Seal(payload);
      if (blob.empty()) {
        _exit(kChildSealFailed);
      }
      const OpenResult own = Open(blob);
      if (!own.ok || own.opened != payload) {
        _exit(kChildOwnBlobClosed);
      }
      size_t done = 0;
      while (done < blob.size()) {
        const ssize_t written = write(result[1], blob.data() + done, blob.size() - done);
        if (written <= 0) {
          _exit(kChildSealFailed);
        }
        done += static_cast<size_t>(written);
      }
      _exit(kChildSealed);
    }
    close(result[1]);
    if (child < 0) {
      close(result[0]);
      break;
    }
    children.push_back(child);
    result_pipes.push_back(result[0]);
  }
  // Closing the gate's last write end is what releases every child at once.
  close(gate[1]);
  close(gate[0]);
  std::vector<ChildSeal> seals(children.size());
  for (size_t index = 0; index < children.size(); ++index) {
    uint8_t chunk[256];
    for (ssize_t count_read; (count_read = read(result_pipes[index], chunk, sizeof(chunk))) != 0;) {
      if (count_read < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      seals[index].blob.insert(seals[index].blob.end(), chunk, chunk + count_read);
    }
    close(result_pipes[index]);
    int status = 0;
    while (waitpid(children[index], &status, 0) < 0 && errno == EINTR) {
    }
    seals[index].exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    seals[index].ok = seals[index].exit_code == kChildSealed;
    if (!seals[index].ok) {
      seals[index].failure = DescribeChildExit(status);
    }
  }
  return seals;
}

#endif  // !_WIN32

// Every sealing test gets a key of its own: on Linux XDG_DATA_HOME points at a fresh directory,
// so the suite never touches (or depends on) the real ~/.local/share. The key is read once per
// process, so this has to happen before the test's first seal; each test runs in its own
// process.
class SealingTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    ASSERT_FALSE(data_home_.path().empty()) << "mkdtemp failed: " << std::strerror(errno);
    ASSERT_EQ(setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1), 0);
#endif
  }

#if !defined(_WIN32)
  std::string KeyPath() const { return KeyPathIn(data_home_.path()); }
  std::string KeyDirectory() const { return KeyDirectoryIn(data_home_.path()); }

  TemporaryDirectory data_home_;
#endif
};

// ---------------------------------------------------------------------------------------------
// Both platforms

struct Payload {
  const char* name;
  Bytes bytes;
};

// Parameters print as their names in test listings and failure messages.
void PrintTo(const Payload& payload, std::ostream* out) { *out << payload.name; }

std::vector<Payload> RoundTripPayloads() {
  Bytes every_byte_value(256);
  for (size_t index = 0; index < every_byte_value.size(); ++index) {
    every_byte_value[index] = static_cast<uint8_t>(index);
  }
  return {
      {"OneByte", {0x41}},
      {"ZeroByte", {0x00}},
      // UTF-16LE "a", NUL, "b": the zero unit must survive.
      {"Utf16WithZeroUnit", {0x61, 0x00, 0x00, 0x00, 0x62, 0x00}},
      {"EveryByteValue", every_byte_value},
      {"FourKibibytes", PseudoRandomBytes(4096, 1)},
      {"LargerThanPipeBuffer", PseudoRandomBytes(70000, 2)},
  };
}

class SealingRoundTripTest : public SealingTest, public ::testing::WithParamInterface<Payload> {};

TEST_P(SealingRoundTripTest, OpensToTheSealedBytes) {
  const Bytes& payload = GetParam().bytes;
  const Bytes blob = Seal(payload);
  ASSERT_FALSE(blob.empty());
  EXPECT_GT(blob.size(), payload.size());
  const OpenResult result = Open(blob);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.opened, payload);
}

INSTANTIATE_TEST_SUITE_P(Payloads, SealingRoundTripTest, ::testing::ValuesIn(RoundTripPayloads()),
                         [](const ::testing::TestParamInfo<Payload>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SealingTest, SealingTheSameBytesTwiceGivesDifferentBlobs) {
  const Bytes payload = {'s', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
  const Bytes first = Seal(payload);
  const Bytes second = Seal(payload);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const Bytes* blob : {&first, &second}) {
    const OpenResult result = Open(*blob);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.opened, payload);
  }
}

TEST_F(SealingTest, BlobWithFlippedLastByteDoesNotOpen) {
  Bytes blob = Seal(PseudoRandomBytes(100, 3));
  ASSERT_FALSE(blob.empty());
  blob.back() ^= 0x01;
  const OpenResult result = Open(blob);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.opened.empty());
}

TEST_F(SealingTest, TruncatedBlobDoesNotOpen) {
  const Bytes blob = Seal(PseudoRandomBytes(64, 4));
  ASSERT_FALSE(blob.empty());
  for (const size_t size : {size_t{0}, size_t{1}, blob.size() / 2, blob.size() - 1}) {
    SCOPED_TRACE("first " + std::to_string(size) + " of " + std::to_string(blob.size()) + " bytes");
    const OpenResult result = Open(blob, size);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.opened.empty());
  }
}

TEST_F(SealingTest, FailedSealLeavesNoOldOutputBehind) {
  // A null pointer with a non-zero size is the one input no backend can seal.
  Bytes sealed = {1, 2, 3};
  EXPECT_FALSE(SealForCurrentUser(nullptr, 5, sealed));
  EXPECT_TRUE(sealed.empty());
}

// Runs `body(index)` on `count` threads and waits for them all. Every thread is held until all
// exist, so that they meet in the code under test together instead of one after another.
void RunTogether(int count, const std::function<void(int index)>& body) {
  std::atomic<int> waiting{count};
  std::vector<std::thread> threads;
  for (int index = 0; index < count; ++index) {
    threads.emplace_back([&, index] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
        std::this_thread::yield();
      }
      body(index);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

TEST_F(SealingTest, ConcurrentFirstUseFromManyThreadsAgreesOnOneKey) {
  constexpr int kThreads = 16;
  std::vector<Bytes> payloads;
  for (int index = 0; index < kThreads; ++index) {
    payloads.push_back(PseudoRandomBytes(20 + index, 100 + index));
  }
  std::vector<Bytes> blobs(kThreads);
  RunTogether(kThreads, [&](int index) { blobs[index] = Seal(payloads[index]); });
  for (int index = 0; index < kThreads; ++index) {
    SCOPED_TRACE("thread " + std::to_string(index));
    ASSERT_FALSE(blobs[index].empty());
    const OpenResult result = Open(blobs[index]);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.opened, payloads[index]);
#if !defined(_WIN32)
    // The key in memory is the key on disk, which the next process will read.
    EXPECT_EQ(OpenWithKey(ReadFileBytes(KeyPath()), blobs[index]), payloads[index]);
#endif
  }
}

#if !defined(_WIN32)

// ---------------------------------------------------------------------------------------------
// Linux: blob format and damage anywhere

TEST_F(SealingTest, BlobIsNonceThenSecretboxUnderTheKeyFile) {
  const Bytes payload = PseudoRandomBytes(33, 5);
  const Bytes blob = Seal(payload);
  ASSERT_EQ(blob.size(), kNonceSize + kMacSize + payload.size());
  EXPECT_EQ(OpenWithKey(ReadFileBytes(KeyPath()), blob), payload);
}

TEST_F(SealingTest, BlobWithAnyByteFlippedDoesNotOpen) {
  const Bytes original = Seal(PseudoRandomBytes(10, 6));
  ASSERT_FALSE(original.empty());
  // Nonce, MAC and ciphertext alike: every position is covered by the MAC.
  for (size_t position = 0; position < original.size(); ++position) {
    SCOPED_TRACE("byte " + std::to_string(position));
    Bytes damaged = original;
    damaged[position] ^= 0x80;
    const OpenResult result = Open(damaged);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.opened.empty());
  }
}

TEST_F(SealingTest, EmptyInputSealsToAnEmptyOpening) {
  // The codec never seals empty data, but the backend still has to be consistent about it.
  Bytes blob;
  const uint8_t unused = 0;
  ASSERT_TRUE(SealForCurrentUser(&unused, 0, blob));
  ASSERT_EQ(blob.size(), kNonceSize + kMacSize);
  const OpenResult opened = Open(blob);
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(opened.opened.empty());

  // A blob of exactly nonce and MAC that was not sealed by us is still refused.
  const OpenResult forged = Open(Bytes(kNonceSize + kMacSize, 0));
  EXPECT_FALSE(forged.ok);
  EXPECT_TRUE(forged.opened.empty());
  const OpenResult short_by_one = Open(blob, blob.size() - 1);
  EXPECT_FALSE(short_by_one.ok);
}

// ---------------------------------------------------------------------------------------------
// Linux: nonces

Bytes NonceOf(const Bytes& blob) {
  return Bytes(blob.begin(),
               blob.begin() + static_cast<std::ptrdiff_t>(std::min(blob.size(), kNonceSize)));
}

TEST_F(SealingTest, ThreadsSealingAtOnceNeverShareANonce) {
  constexpr int kThreads = 8;
  constexpr int kSealsEach = 500;
  std::vector<std::vector<Bytes>> nonces(kThreads);
  RunTogether(kThreads, [&](int index) {
    for (int seal = 0; seal < kSealsEach; ++seal) {
      nonces[index].push_back(NonceOf(Seal({static_cast<uint8_t>(seal)})));
    }
  });
  std::set<Bytes> distinct;
  for (const std::vector<Bytes>& own : nonces) {
    for (const Bytes& nonce : own) {
      ASSERT_EQ(nonce.size(), kNonceSize);
      distinct.insert(nonce);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kSealsEach));
}

// A forked child starts from a copy of its parent's memory, nonce state included; it must not
// go on to seal under the nonces its parent seals under next.
TEST_F(SealingTest, ForkedChildNeverSealsUnderItsParentsNextNonces) {
  constexpr int kSeals = 16;
  ASSERT_FALSE(Seal({1}).empty());
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    for (int seal = 0; seal < kSeals; ++seal) {
      const Bytes blob = Seal({2});
      if (blob.size() < kNonceSize ||
          write(result[1], blob.data(), kNonceSize) != static_cast<ssize_t>(kNonceSize)) {
        _exit(1);
      }
    }
    _exit(0);
  }
  close(result[1]);
  std::set<Bytes> parents;
  for (int seal = 0; seal < kSeals; ++seal) {
    parents.insert(NonceOf(Seal({3})));
  }
  Bytes childs;
  uint8_t chunk[256];
  for (ssize_t count; (count = read(result[0], chunk, sizeof(chunk))) != 0;) {
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    childs.insert(childs.end(), chunk, chunk + count);
  }
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(childs.size(), kSeals * kNonceSize);
  EXPECT_EQ(parents.size(), static_cast<size_t>(kSeals));
  for (size_t offset = 0; offset < childs.size(); offset += kNonceSize) {
    const Bytes nonce(childs.begin() + static_cast<std::ptrdiff_t>(offset),
                      childs.begin() + static_cast<std::ptrdiff_t>(offset + kNonceSize));
    EXPECT_EQ(parents.count(nonce), 0u) << "the child sealed under a nonce of its parent";
  }
}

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
