// Many senders at once against one server in this process. Every message a sender handed over
// must reach the callback exactly once, with its own type, value and text, whichever of the two
// client interfaces sent it; and nothing may crash on the way.
//
// On Windows a sender gives up after ten seconds without a free instance, and says so on the
// console. Under Wine, with 32 senders back to back, a few waiting senders now and then sleep
// through those ten seconds while the others keep being served (about one run in five here).
// Such a send was refused, not accepted, so there the test accounts for it instead: what was
// refused plus what was delivered is everything, and nothing arrives twice. On Linux nothing may
// be refused at all, since clients queue on the listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "sealpipe.h"
#include "support/callback_recorder.h"
#include "support/isolated_user_directories.h"
#include "support/pipe_readiness.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe {
namespace {

using test::DeliveredMessage;

constexpr int kSenderThreads = 32;
constexpr uint8_t kContextMenuCommandType = 6;
constexpr char kRefusedSendPrefix[] = "Could not open pipe";

constexpr char kExitPrefix[] = "InstanceThread exiting. ThreadID=";
constexpr char kConnectedLine[] = "Client connected, creating a processing thread.\n";

#if defined(_WIN32)
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

// Wine serves about 150 connections a second to this load, so the full run would not fit the
// suite's time limit there; a tenth of it still keeps every sender busy for several seconds.
int MessagesPerThread() {
#if defined(_WIN32)
  if (RunningUnderWine()) return 50;
#endif
  return 500;
}

// Even messages go through IPCClientSend, odd ones through ContextMenusCommand, so that both
// interfaces share every thread's connections with each other and with the other threads.
bool SentAsCommand(int index) { return index % 2 == 1; }

// Unique per message, of varying length, and plain ASCII so that it reads the same in every
// ANSI code page.
std::string TextOf(int thread, int index) {
  return "t" + std::to_string(thread) + "-m" + std::to_string(index) + "-" +
         std::string(static_cast<size_t>(index % 40), static_cast<char>('a' + thread % 26));
}

uint32_t ValueOf(int thread, int index) {
  return static_cast<uint32_t>(thread) * 100000u + static_cast<uint32_t>(index);
}

// Any type but the command type, so that a message cannot pass for one sent the other way.
uint8_t RequestTypeOf(int thread) { return static_cast<uint8_t>(10 + thread); }

DeliveredMessage ExpectedMessage(int thread, int index) {
  DeliveredMessage message;
  message.type = SentAsCommand(index) ? kContextMenuCommandType : RequestTypeOf(thread);
  message.value = static_cast<int32_t>(ValueOf(thread, index));
  message.text = TextOf(thread, index);
  return message;
}

bool ComesBefore(const DeliveredMessage& a, const DeliveredMessage& b) {
  return std::tie(a.type, a.value, a.text) < std::tie(b.type, b.value, b.text);
}

// The first few messages of `from` that `without` lacks (both sorted), counting them all.
std::string Difference(const std::vector<DeliveredMessage>& from,
                       const std::vector<DeliveredMessage>& without, size_t* count) {
  std::vector<DeliveredMessage> extra;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::back_inserter(extra), ComesBefore);
  *count = extra.size();
  std::string listed;
  for (size_t i = 0; i < extra.size() && i < 10; ++i) {
    listed += "\n  {type " + std::to_string(extra[i].type) + ", value " +
              std::to_string(extra[i].value) + ", text \"" + extra[i].text + "\"}";
  }
  return listed;
}

std::string FirstLineWith(const std::string& output, const std::string& needle) {
  for (const std::string& line : test::CompleteLines(output)) {
    if (line.find(needle) != std::string::npos) return ", first: \"" + line + "\"";
  }
  return std::string();
}

void SendAll(const std::string& pipe, int thread, int messages, std::atomic<size_t>* replies) {
  IPC::IPCContextMenusClient commands(std::wstring(pipe.begin(), pipe.end()));
  for (int index = 0; index < messages; ++index) {
    const std::string text = TextOf(thread, index);
    if (SentAsCommand(index)) {
      commands.ContextMenusCommand(ValueOf(thread, index), std::wstring(text.begin(), text.end()));
      continue;
    }
    // The library's server never replies; a reply here would be somebody else's message.
    char* reply =
        IPCClientSend(pipe.c_str(), RequestTypeOf(thread), ValueOf(thread, index), text.c_str());
    if (reply != nullptr) {
      replies->fetch_add(1);
      ReleaseIPC(reply);
    }
  }
}

// Waits for `count` deliveries for as long as they keep coming: only a stall as long as the
// generous wait counts as a hang, however slow a sanitizer or Wine makes the whole run.
bool WaitForDeliveries(const test::CallbackRecorder& recorder, size_t count) {
  for (size_t seen = recorder.Count();;) {
    if (recorder.WaitForCount(count)) return true;
    const size_t now = recorder.Count();
    if (now == seen) return false;
    seen = now;
  }
}

bool WaitForLines(const test::StdoutCapture& capture, const std::string& line, size_t count) {
  for (size_t seen = test::CountOccurrences(capture.Text(), line);;) {
    if (capture.WaitFor(line, count)) return true;
    const size_t now = test::CountOccurrences(capture.Text(), line);
    if (now == seen) return false;
    seen = now;
  }
}

TEST(ConcurrentSenders, EveryMessageOfEverySenderIsDeliveredExactlyOnce) {
  const test::IsolatedUserDirectories directories;
  ASSERT_TRUE(directories.ok()) << directories.error();
  // Four console lines per connection: to a file, not into the test's output.
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());

  const std::string pipe = test::UniquePipeName("stress");
  const test::CallbackRecorder& recorder = test::RecorderSlot(0);
  ASSERT_TRUE(StartIpcServer(pipe.c_str(), test::RecordingCallback(0)));
  ASSERT_TRUE(test::WaitUntilServed(test::Ascii16(pipe))) << capture.Text();

  const int messages_per_thread = MessagesPerThread();
  const size_t total = size_t{kSenderThreads} * static_cast<size_t>(messages_per_thread);
  const auto started = std::chrono::steady_clock::now();
  std::atomic<size_t> replies{0};
  std::vector<std::thread> senders;
  for (int thread = 0; thread < kSenderThreads; ++thread) {
    senders.emplace_back(SendAll, pipe, thread, messages_per_thread, &replies);
  }
  for (std::thread& sender : senders) sender.join();
  // A sender prints why it gave up before it returns, so every refusal is on the console now.
  const size_t refused = test::CountOccurrences(capture.Text(), kRefusedSendPrefix);
  const size_t accepted = total - std::min(refused, total);

  const bool all_arrived = WaitForDeliveries(recorder, accepted);
  // A duplicate could still be on its way from a handler that has not finished; each handler
  // prints its exit line after delivering, so once every connection's line is there, the
  // recorder holds everything the server will ever deliver.
  const bool all_handled = WaitForLines(capture, kExitPrefix, accepted);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string output = capture.Stop();
  // The console tells why a message went missing, so it is checked first.
  EXPECT_EQ(replies.load(), 0u);
#if defined(_WIN32)
  for (const std::string& line : test::CompleteLines(output)) {
    if (line.find(kRefusedSendPrefix) == std::string::npos) continue;
    // Only the ten-second give-up is the contention described above; the line has no line
    // break of its own, so whatever is printed next runs on after it.
    EXPECT_EQ(line.rfind("Could not open pipe: 10 second wait timed out.", 0), 0u) << line;
  }
  // Now and then, for a few senders: a server that stopped taking clients would refuse them all.
  EXPECT_LT(refused, total / 10);
#else
  EXPECT_EQ(refused, 0u) << FirstLineWith(output, kRefusedSendPrefix);
#endif
  EXPECT_EQ(test::CountOccurrences(output, kConnectedLine), accepted);
  for (const char* failure :
       {"WriteFile to pipe failed", "failed, GLE=", "client disconnected", "ERROR"}) {
    EXPECT_EQ(test::CountOccurrences(output, failure), 0u)
        << failure << FirstLineWith(output, failure);
  }
  ASSERT_TRUE(all_arrived) << recorder.Count() << " of " << accepted << " delivered";
  ASSERT_TRUE(all_handled) << test::CountOccurrences(output, kExitPrefix) << " handlers ended";

  std::vector<DeliveredMessage> expected;
  expected.reserve(total);
  for (int thread = 0; thread < kSenderThreads; ++thread) {
    for (int index = 0; index < messages_per_thread; ++index) {
      expected.push_back(ExpectedMessage(thread, index));
    }
  }
  std::vector<DeliveredMessage> delivered = recorder.Messages();
  std::sort(expected.begin(), expected.end(), ComesBefore);
  std::sort(delivered.begin(), delivered.end(), ComesBefore);
  size_t missing = 0;
  size_t unexpected = 0;
  const std::string missing_list = Difference(expected, delivered, &missing);
  const std::string unexpected_list = Difference(delivered, expected, &unexpected);
  EXPECT_EQ(missing, refused) << "never delivered, first ones:" << missing_list;
  EXPECT_EQ(unexpected, 0u) << "delivered but never sent, or more than once:" << unexpected_list;
  EXPECT_EQ(delivered.size(), accepted);

  std::printf("%zu of %zu messages from %d threads delivered in %.1f s, %zu refused\n",
              delivered.size(), total, kSenderThreads, seconds, refused);
}

}  // namespace
}  // namespace sealpipe
