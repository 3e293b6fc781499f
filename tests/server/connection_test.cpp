// One connection served by ServeConnection alone, with hooks the test plays the pool through:
// what a connection that has sent nothing does when the pool asks it to make room.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "server/connection.h"
#include "support/message_builder.h"
#include "support/stdout_capture.h"
#include "support/test_pipe_name.h"
#include "support/text_lines.h"

namespace sealpipe {
namespace {

struct Delivered {
  int count = 0;
  int32_t value = 0;
  std::u16string payload;
};

void Record(void* context, uint8_t /*type*/, int32_t value, const std::u16string& payload,
            Call& /*call*/) {
  Delivered* delivered = static_cast<Delivered*>(context);
  ++delivered->count;
  delivered->value = value;
  delivered->payload = payload;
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
    EXPECT_EQ(delivered.payload, u"came late");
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

}  // namespace
}  // namespace sealpipe
