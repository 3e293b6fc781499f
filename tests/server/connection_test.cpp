// One connection served by ServeConnection alone, with hooks the test plays the pool through:
// what a connection that has sent nothing does when the pool asks it to make room. And what
// delivering one large request costs in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "server/connection.h"
#include "server/large_block_count.h"
#include "support/message_builder.h"
#include "support/raw_pipe_client.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe {
namespace {

struct Delivered {
  int count = 0;
  int32_t value = 0;
  std::string text;
};

void Record(void* context, uint8_t /*type*/, int32_t value, const std::string& text,
            Call& /*call*/) {
  Delivered* delivered = static_cast<Delivered*>(context);
  ++delivered->count;
  delivered->value = value;
  delivered->text = text;
}

// The pool's side of one idle connection: asked once whether to make room, it says yes, and
// the client writes its request at that very moment when `write_while_deciding` is set, as a
// client does whose thread the machine had not run yet.
struct YieldingPool {
  platform::PipeHandle* client = nullptr;
  std::vector<uint8_t> request;
  bool write_while_deciding = false;
  int asked = 0;
  int first_bytes = 0;
};

class ConnectionAskedToMakeRoom : public testing::TestWithParam<bool> {};

TEST_P(ConnectionAskedToMakeRoom, ServesWhatCameWhileThePoolDecidedAndEndsOtherwise) {
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::u16string name = test::Ascii16(test::UniquePipeName("yield"));
  platform::PipeHandle instance;
  ASSERT_EQ(platform::CreatePipeInstance(name, &instance, true), platform::kErrorSuccess);
  platform::PipeHandle client;
  ASSERT_EQ(platform::OpenPipe(name, &client), platform::kErrorSuccess);
  const uint32_t connected = platform::ConnectPipeInstance(instance, 5000);
  ASSERT_TRUE(connected == platform::kErrorSuccess || connected == platform::kErrorPipeConnected)
      << connected;

  YieldingPool pool;
  pool.client = &client;
  pool.request = test::PackOwnMessage(2, 77, u"came late");
  pool.write_while_deciding = GetParam();
  const ConnectionHooks hooks{
      [](void* context) { ++static_cast<YieldingPool*>(context)->first_bytes; },
      [](void* context) {
        YieldingPool& asked = *static_cast<YieldingPool*>(context);
        if (asked.asked++ == 0 && asked.write_while_deciding) {
          uint32_t written = 0;
          platform::WritePipe(*asked.client, asked.request.data(),
                              static_cast<uint32_t>(asked.request.size()), &written, 5000);
        }
        return true;
      },
      [](void*) { return false; }, [](void*) {}, &pool};
  Delivered delivered;
  ReadBuffer buffer = ReadBuffer::Allocate();
  ServeConnection(instance, buffer, Delivery{Record, &delivered}, Deadline::After(10000), hooks);

  EXPECT_EQ(pool.asked, 1);
  const std::string output = capture.Stop();
  if (GetParam()) {
    EXPECT_EQ(pool.first_bytes, 1);
    EXPECT_EQ(delivered.count, 1);
    EXPECT_EQ(delivered.value, 77);
    EXPECT_EQ(delivered.text, "came late");
    EXPECT_EQ(test::CountOccurrences(output, "ReadFile failed"), 0u) << output;
  } else {
    EXPECT_EQ(pool.first_bytes, 0);
    EXPECT_EQ(delivered.count, 0);
    EXPECT_EQ(test::CountOccurrences(output, "InstanceThread ReadFile failed, GLE=995.\n"), 1u)
        << output;
  }
}

INSTANTIATE_TEST_SUITE_P(LastLook, ConnectionAskedToMakeRoom, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "BytesCameWhileDeciding" : "NothingCame";
                         });

struct DeliveredLarge {
  int count = 0;
  int32_t value = 0;
  size_t text_size = 0;
  bool text_intact = false;
  int large_blocks_before_handler = 0;
};

void RecordLarge(void* context, uint8_t /*type*/, int32_t value, const std::string& text,
                 Call& /*call*/) {
  DeliveredLarge* delivered = static_cast<DeliveredLarge*>(context);
  delivered->large_blocks_before_handler = test::LargeBlocksSoFar();
  ++delivered->count;
  delivered->value = value;
  delivered->text_size = text.size();
  delivered->text_intact = text.find_first_not_of('p') == std::string::npos;
}

// A request of 4 MiB (2 MiB of text) is opened where it arrived and converted straight into its
// text: until the handler runs, the text is the one message-sized block made, and the request's
// own block comes back for the thread's next request.
TEST(LargeRequestDelivery, OpensInPlaceAndMakesOnlyTheText) {
  if (!test::LargeBlocksAreCounted()) GTEST_SKIP() << "operator new is the sanitizer's here";
  constexpr size_t kTextSize = 2 * 1024 * 1024;
  RequestRead request;
  request.bytes = test::PackOwnMessage(7, 42, std::u16string(kTextSize, u'p'));
  ASSERT_GT(request.bytes.size(), 2 * kTextSize);
  const uint8_t* const storage = request.bytes.data();
  ReadBuffer buffer;
  DeliveredLarge delivered;
  test::StartCountingLargeBlocks();
  Call call;
  DeliverRequest(Delivery{RecordLarge, &delivered}, request, buffer, call);
  test::StopCountingLargeBlocks();

  ASSERT_EQ(delivered.count, 1);
  EXPECT_EQ(delivered.value, 42);
  EXPECT_EQ(delivered.text_size, kTextSize);
  EXPECT_TRUE(delivered.text_intact);
  EXPECT_EQ(delivered.large_blocks_before_handler, 1);
  EXPECT_EQ(request.bytes.data(), storage);
  EXPECT_GE(buffer.text.capacity(), kTextSize);
}

// A large request gives its buffers back to the server's cache, and the next one, shorter,
// takes them: it makes no block of a message's size, and its text is its own.
TEST(LargeRequestDelivery, TheNextLargeRequestTakesTheBuffersTheLastGaveBack) {
  if (!test::LargeBlocksAreCounted()) GTEST_SKIP() << "operator new is the sanitizer's here";
  test::StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::u16string name = test::Ascii16(test::UniquePipeName("reuse"));
  platform::PipeHandle instance;
  ASSERT_EQ(platform::CreatePipeInstance(name, &instance, true), platform::kErrorSuccess);
  const ConnectionHooks hooks{[](void*) {}, [](void*) { return false; },
                              [](void*) { return false; }, [](void*) {}, nullptr};
  LargeBufferCache cache;
  ReadBuffer buffer = ReadBuffer::Allocate();
  buffer.large_buffers = &cache;
  // Texts and requests both above what a thread keeps for itself.
  constexpr size_t kTextSizes[] = {4500000, 4400000};
  int blocks[2] = {0, 0};
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE("request " + std::to_string(round));
    const std::vector<uint8_t> request =
        test::PackOwnMessage(7, 42, std::u16string(kTextSizes[round], u'p'));
    ASSERT_GT(request.size(), 2 * kKeptRequestCapacity);
    // The request is far larger than the pipe holds: it is written while the server reads. A
    // Win32 instance takes its next client only once it waits again, hence the client's retries.
    platform::PipeHandle client;
    uint32_t written = platform::kErrorInvalidHandle;
    std::thread writer([&] {
      if (test::OpenWhenServed(name, &client) == platform::kErrorSuccess) {
        written = test::WriteInPieces(client, request);
      }
    });
    const uint32_t connected = platform::ConnectPipeInstance(instance, 10000);
    if (connected != platform::kErrorSuccess && connected != platform::kErrorPipeConnected) {
      writer.join();
      FAIL() << "no client connected: " << connected;
    }
    DeliveredLarge delivered;
    test::StartCountingLargeBlocks();
    ServeConnection(instance, buffer, Delivery{RecordLarge, &delivered}, Deadline::After(10000),
                    hooks);
    blocks[round] = test::StopCountingLargeBlocks();
    writer.join();
    EXPECT_EQ(written, platform::kErrorSuccess);
    ASSERT_EQ(delivered.count, 1);
    EXPECT_EQ(delivered.value, 42);
    EXPECT_EQ(delivered.text_size, kTextSizes[round]);
    EXPECT_TRUE(delivered.text_intact);
  }
  EXPECT_EQ(blocks[0], 2);
  EXPECT_EQ(blocks[1], 0);
}

}  // namespace
}  // namespace sealpipe
