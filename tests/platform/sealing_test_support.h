// What the sealing, key file and user directory suites share: calls through the sealing
// contract, children that seal, and a fixture that gives every test a key of its own. Scratch
// directories and files with exact modes come from tests/support.
#ifndef SEALPIPE_TESTS_PLATFORM_SEALING_TEST_SUPPORT_H_
#define SEALPIPE_TESTS_PLATFORM_SEALING_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/pseudo_random_bytes.h"
#include "support/run_together.h"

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
#include "support/file_state.h"
#include "support/scratch_directory.h"
#include "support/second_account.h"
#endif

namespace sealpipe::test::sealing {

using sealpipe::platform::AppendSealedForCurrentUser;
using sealpipe::platform::OpenForCurrentUser;
using sealpipe::platform::SealForCurrentUser;
using sealpipe::platform::SealingHeadroom;
using sealpipe::platform::SealInPlaceForCurrentUser;
using sealpipe::test::PseudoRandomBytes;
using sealpipe::test::RunTogether;

using Bytes = std::vector<uint8_t>;

// Seals with the contract's call; an empty result means the call failed.
inline Bytes Seal(const Bytes& data) {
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

inline OpenResult Open(const Bytes& blob, size_t size) {
  OpenResult result{false, Bytes{0xEE, 0xEE}};
  result.ok = OpenForCurrentUser(blob.data(), static_cast<uint32_t>(size), result.opened);
  return result;
}

inline OpenResult Open(const Bytes& blob) { return Open(blob, blob.size()); }

#if !defined(_WIN32)

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 24;
constexpr size_t kMacSize = 16;
using sealpipe::test::BecomeSecondAccount;
using sealpipe::test::EnsureSecondAccount;
using sealpipe::test::EntriesOf;
using sealpipe::test::MakeDirectoryWithMode;
using sealpipe::test::ModeOf;
using sealpipe::test::PathState;
using sealpipe::test::ReadFileBytes;
using sealpipe::test::ScratchDirectory;
using sealpipe::test::SecondAccount;
using sealpipe::test::StateOf;
using sealpipe::test::WriteFileWithMode;
constexpr const char* kSecondAccount = sealpipe::test::kSecondAccountName;

inline std::string KeyDirectoryIn(const std::string& data_home) { return data_home + "/sealpipe"; }
inline std::string KeyPathIn(const std::string& data_home) {
  return data_home + "/sealpipe/seal.key";
}

inline Bytes RandomKey() {
  Bytes key(kKeySize);
  EXPECT_GE(sodium_init(), 0);
  randombytes_buf(key.data(), key.size());
  return key;
}

// The blob layout written out independently of the backend: nonce, then MAC and ciphertext.
inline Bytes SealWithKey(const Bytes& key, const Bytes& data) {
  EXPECT_GE(sodium_init(), 0);
  Bytes blob(kNonceSize + kMacSize + data.size());
  randombytes_buf(blob.data(), kNonceSize);
  const uint8_t nothing = 0;
  crypto_secretbox_easy(blob.data() + kNonceSize, data.empty() ? &nothing : data.data(),
                        data.size(), blob.data(), key.data());
  return blob;
}

inline std::optional<Bytes> OpenWithKey(const Bytes& key, const Bytes& blob) {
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

inline std::string DescribeChildExit(int status) {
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
inline std::vector<ChildSeal> SealInChildProcesses(int count, const std::function<bool()>& prepare,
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

  ScratchDirectory data_home_;
#endif
};

}  // namespace sealpipe::test::sealing

#endif  // SEALPIPE_TESTS_PLATFORM_SEALING_TEST_SUPPORT_H_
