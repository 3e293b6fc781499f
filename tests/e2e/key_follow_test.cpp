// Linux: a process that only sends, and so never has a blob fail to open, follows the account's
// key when another process made it again and the server took that key up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/tool_support.h"
#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/poll_until.h"
#include "support/test_pipe_name.h"

#if !defined(_WIN32)
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_state.h"
#endif

namespace sealpipe::test::e2e {
namespace {

#if !defined(_WIN32)

constexpr uint8_t kLongLivedType = 6;
constexpr uint8_t kKeyMakerType = 7;
constexpr char kLongLivedText[] = "from the long-lived sender";
constexpr uint32_t kSendTimeoutMs = 10000;

bool ReadExactly(int descriptor, void* into, size_t size) {
  auto* bytes = static_cast<uint8_t*>(into);
  size_t done = 0;
  while (done < size) {
    const ssize_t count = read(descriptor, bytes + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

bool WriteExactly(int descriptor, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t count = write(descriptor, bytes + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

// A sender in a process of its own that lives through the key change: for every value the test
// writes to it, one send, whose result it writes back. It ends when its command pipe closes.
class LongLivedSender {
 public:
  explicit LongLivedSender(const std::string& pipe) {
    int commands[2];
    int results[2];
    if (::pipe(commands) != 0 || ::pipe(results) != 0) return;
    process_ = fork();
    if (process_ == 0) {
      close(commands[1]);
      close(results[0]);
      for (uint32_t value = 0; ReadExactly(commands[0], &value, sizeof(value));) {
        const uint32_t result = sealpipe_send(pipe.c_str(), kLongLivedType, value, kLongLivedText,
                                              sizeof(kLongLivedText) - 1, kSendTimeoutMs, nullptr);
        if (!WriteExactly(results[1], &result, sizeof(result))) break;
      }
      _exit(0);
    }
    close(commands[0]);
    close(results[1]);
    commands_ = commands[1];
    results_ = results[0];
  }
  ~LongLivedSender() {
    if (commands_ >= 0) close(commands_);
    if (results_ >= 0) close(results_);
    if (process_ > 0) {
      while (waitpid(process_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  bool started() const { return process_ > 0 && commands_ >= 0; }

  // The send's result; 0xFFFFFFFF when the sender is gone.
  uint32_t Send(uint32_t value) {
    uint32_t result = 0xFFFFFFFF;
    if (!WriteExactly(commands_, &value, sizeof(value)) ||
        !ReadExactly(results_, &result, sizeof(result))) {
      return 0xFFFFFFFF;
    }
    return result;
  }

 private:
  pid_t process_ = -1;
  int commands_ = -1;
  int results_ = -1;
};

// Another process of the account, forked before this one seals anything so that it reads the
// key file itself: once released it sends one message, making the key first if there is none.
class LaterSender {
 public:
  explicit LaterSender(const std::string& pipe) {
    int gate[2];
    if (::pipe(gate) != 0) return;
    process_ = fork();
    if (process_ == 0) {
      close(gate[1]);
      char ignored;
      while (read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      const char text[] = "from the process that made the key again";
      _exit(sealpipe_send(pipe.c_str(), kKeyMakerType, 0, text, sizeof(text) - 1, kSendTimeoutMs,
                          nullptr) == 0
                ? 0
                : 1);
    }
    close(gate[0]);
    gate_ = gate[1];
  }
  ~LaterSender() { Finish(); }

  bool started() const { return process_ > 0; }

  // Releases it and waits for it: its exit code, -1 when it did not exit normally.
  int Finish() {
    if (gate_ >= 0) {
      close(gate_);
      gate_ = -1;
    }
    if (process_ <= 0) return -1;
    int status = 0;
    while (waitpid(process_, &status, 0) < 0 && errno == EINTR) {
    }
    process_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t process_ = -1;
  int gate_ = -1;
};

// The key file deleted while a server and a long-lived sender run: a later process makes a new
// key and the server follows it at that process's first message. The long-lived sender seals
// under the key it read; its messages fail the server's check until it notices the file changed,
// which it must without ever failing to open anything. Each of its sends is handled exactly once,
// and once one opens under the new key none fails again.
TEST(KeyFollow, LongLivedSenderFollowsAKeyAnotherProcessMadeAgain) {
  const std::string name = UniquePipeName("key-follow");
  // Both forked before this process seals anything or starts a thread.
  LongLivedSender sender(name);
  ASSERT_TRUE(sender.started());
  LaterSender key_maker(name);
  ASSERT_TRUE(key_maker.started());

  RecordingServer server(name);
  ASSERT_EQ(server.error(), 0u);
  uint32_t sent = 0;
  ASSERT_EQ(sender.Send(sent++), 0u);
  ASSERT_EQ(server.WaitForMessages(1),
            std::vector<DeliveredMessage>{Message(kLongLivedType, 0, kLongLivedText)});

  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  const std::string key_path = std::string(data_home) + "/sealpipe/seal.key";
  const std::vector<uint8_t> first_key = ReadFileBytes(key_path);
  ASSERT_EQ(unlink(key_path.c_str()), 0);
  ASSERT_EQ(key_maker.Finish(), 0);
  ASSERT_NE(ReadFileBytes(key_path), first_key) << "the later sender made no new key";
  const std::vector<DeliveredMessage> followed = server.WaitForMessages(2);
  ASSERT_EQ(followed.size(), 2u);
  ASSERT_EQ(followed[1].type, kKeyMakerType);
  ASSERT_EQ(followed[1].value, 0) << "the server did not follow the new key";

  uint32_t reported_delivered = 0;
  const bool followed_by_sender = PollUntil([&] {
    const uint32_t value = sent++;
    if (sender.Send(value) == 0) ++reported_delivered;
    const std::vector<DeliveredMessage> messages = server.WaitForMessages(sent + 1);
    return messages.size() == sent + 1 &&
           messages.back() == Message(kLongLivedType, static_cast<int32_t>(value), kLongLivedText);
  });
  ASSERT_TRUE(followed_by_sender) << "the long-lived sender kept sealing under the old key";
  // A few more: the new key stays.
  for (int round = 0; round < 5; ++round) {
    if (sender.Send(sent++) == 0) ++reported_delivered;
  }

  const std::vector<DeliveredMessage> messages = server.WaitForMessages(sent + 1);
  ASSERT_EQ(messages.size(), sent + 1) << "a send was not handled, or handled twice";
  uint32_t passed = 0;
  uint32_t failed = 0;
  bool seen_new_key = false;
  for (size_t index = 2; index < messages.size(); ++index) {
    const uint32_t value = static_cast<uint32_t>(index - 1);
    SCOPED_TRACE("send " + std::to_string(value));
    if (messages[index] == Message(kLongLivedType, -1, "")) {
      ++failed;
      EXPECT_FALSE(seen_new_key) << "a send failed the check after the sender had followed";
    } else {
      EXPECT_EQ(messages[index],
                Message(kLongLivedType, static_cast<int32_t>(value), kLongLivedText));
      ++passed;
      seen_new_key = true;
    }
  }
  EXPECT_EQ(passed + failed, sent - 1);
  // Exactly the sends handled under the new key were reported as delivered: one that failed the
  // server's check is answered so that it fails the sender's too.
  EXPECT_EQ(reported_delivered, passed);
}

#endif  // !_WIN32

}  // namespace
}  // namespace sealpipe::test::e2e
