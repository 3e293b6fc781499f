// Clients that no peer of this library would be: a crowd that connects and leaves at once, and
// requests built to break the reader. The server must shrug each off with at most a failed check
// at the callback, and go on serving.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"
#include "support/pseudo_random_bytes.h"

namespace sealpipe::test::fault {
namespace {

// ---------------------------------------------------------------------------------------------
// A thousand clients that open and close at once

TEST_F(FaultTest, ThousandClientsThatConnectAndLeaveAtOnceDoNotStopTheServer) {
  constexpr int kThreads = 20;
  constexpr int kClientsPerThread = 50;
  constexpr size_t kClients = size_t{kThreads} * kClientsPerThread;
  StartServer();

  // All threads start together, so that clients pile up while the listener is between two
  // instances, and close before, while and after it takes them.
  std::mutex gate_mutex;
  std::condition_variable gate_opened;
  bool gate_open = false;
  std::atomic<size_t> opened{0};
  std::atomic<uint32_t> last_error{0};
  std::vector<std::thread> crowd;
  for (int thread = 0; thread < kThreads; ++thread) {
    crowd.emplace_back([&] {
      {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate_opened.wait(lock, [&] { return gate_open; });
      }
      for (int client = 0; client < kClientsPerThread; ++client) {
        platform::PipeHandle pipe;
        const uint32_t error = OpenWhenServed(name16_, &pipe);
        if (error == platform::kErrorSuccess) {
          opened.fetch_add(1);
        } else {
          last_error.store(error);
        }
      }
    });
  }
  {
    std::lock_guard<std::mutex> guard(gate_mutex);
    gate_open = true;
  }
  gate_opened.notify_all();
  for (std::thread& thread : crowd) thread.join();
  EXPECT_EQ(opened.load(), kClients) << "last open error " << last_error.load();

  // A real message after the crowd, through the public interface.
  char* reply = IPCClientSend(name_.c_str(), 7, 42, "after the crowd");
  EXPECT_EQ(reply, nullptr);
  ReleaseIPC(reply);
  ASSERT_TRUE(recorder().WaitForCount(1)) << capture_.Text();
  WaitForHandlersToExit(opened.load() + 1);
  // The crowd said nothing, so nothing of it may have reached the callback.
  const std::vector<DeliveredMessage> delivered = recorder().Messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], Message(7, 42, "after the crowd"));
  ExpectStillServing();
}

// ---------------------------------------------------------------------------------------------
// Requests built to break the reader

std::vector<uint8_t> WithSomeBytes(std::vector<uint8_t> fields, size_t count, uint32_t seed) {
  const std::vector<uint8_t> bytes = PseudoRandomBytes(count, seed);
  fields.insert(fields.end(), bytes.begin(), bytes.end());
  return fields;
}

std::vector<uint8_t> DeclaresFourGibibytes() {
  return WithSomeBytes(FixedFields(0xFFFFFFFFu, 9, 42, 16), 7, 1);
}

// 8 + 0xFFFFFFF8 is 0 in 32 bits: a reader that adds in 32 bits finds the credential "inside".
std::vector<uint8_t> TokenLengthWrapsAround() {
  return WithSomeBytes(FixedFields(13 + 16, 9, 42, 0xFFFFFFF8u), 16, 2);
}

std::vector<uint8_t> TokenLengthOneBytePastTheEnd() {
  return WithSomeBytes(FixedFields(13 + 16, 9, 42, 17), 16, 3);
}

std::vector<uint8_t> OneMebibyteOfRandomBytes() {
  std::vector<uint8_t> bytes = PseudoRandomBytes(1u << 20, 4);
  SetUint32LeAt(bytes, 0, 1u << 20);
  bytes[4] = 9;
  return bytes;
}

std::vector<uint8_t> ExactlyTheFixedFields() { return FixedFields(13, 9, 42, 0); }

std::vector<uint8_t> ZeroLengthWrite() { return {}; }

struct HostileCase {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  // The client keeps its end open and reads until the server closes it; otherwise it closes as
  // soon as it has written.
  bool waits_for_the_server;
  // Complete by its declared length, so the server has a message to check and must report it
  // (type 9, -1, ""); otherwise it may also drop what arrived.
  bool failed_check_is_certain;
  // Nothing arrives at all, so nothing may be delivered.
  bool nothing_arrives;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HostileCase& param, std::ostream* out) { *out << param.name; }

class HostileRequestTest : public FaultTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRequestTest, GivesAtMostAFailedCheckAndTheServerGoesOn) {
  const HostileCase& param = GetParam();
  StartServer();
  const std::vector<uint8_t> bytes = param.bytes();
  {
    platform::PipeHandle client;
    ASSERT_EQ(OpenWhenServed(name16_, &client), platform::kErrorSuccess);
    if (bytes.empty()) {
      uint32_t written = 1;
      ASSERT_EQ(platform::WritePipe(client, bytes.data(), 0, &written), platform::kErrorSuccess);
      EXPECT_EQ(written, 0u);
    } else {
      ASSERT_EQ(WriteInPieces(client, bytes), platform::kErrorSuccess);
    }
    if (param.waits_for_the_server) {
      const BoundedRead after = ReadUntilFailureWithin(std::move(client));
      ASSERT_FALSE(after.timed_out) << "the server did not close the connection";
      EXPECT_TRUE(after.read.bytes.empty());
    }
  }
  WaitForHandlersToExit(1);

  const std::vector<DeliveredMessage> delivered = recorder().Messages();
  if (param.nothing_arrives) {
    EXPECT_TRUE(delivered.empty()) << delivered.front();
  } else if (param.failed_check_is_certain) {
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], FailedCheck(9));
  } else {
    ASSERT_LE(delivered.size(), 1u);
    if (!delivered.empty()) {
      EXPECT_EQ(delivered[0], FailedCheck(9));
    }
  }
  ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileRequestTest,
    testing::Values(
        HostileCase{"DeclaresFourGibibytesThenCloses", DeclaresFourGibibytes, false, false, false},
        HostileCase{"TokenLengthWrapsAround", TokenLengthWrapsAround, false, true, false},
        HostileCase{"TokenLengthOneBytePastTheEnd", TokenLengthOneBytePastTheEnd, true, true,
                    false},
        HostileCase{"OneMebibyteOfRandomBytes", OneMebibyteOfRandomBytes, false, true, false},
        HostileCase{"ExactlyTheFixedFields", ExactlyTheFixedFields, true, true, false},
        HostileCase{"ZeroLengthWrite", ZeroLengthWrite, true, false, true}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sealpipe::test::fault
