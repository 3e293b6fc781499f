// A thread-safe record of the messages a server hands to its MessageCallback.
//
// The server calls the callback on its instance threads, several at once, and a MessageCallback
// is a plain function pointer with no context. So the recorders live in a few process-wide
// slots, each with a plain function that records into it: pass RecordingCallback(n) to
// StartIpcServer and read RecorderSlot(n). The slots are never destroyed, because detached
// server threads may still deliver while the process exits.
#ifndef SEALPIPE_TESTS_SUPPORT_CALLBACK_RECORDER_H_
#define SEALPIPE_TESTS_SUPPORT_CALLBACK_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "sealpipe.h"
#include "support/message_log.h"

namespace sealpipe::test {

// One call of the callback, as it arrived.
struct DeliveredMessage {
  uint8_t type = 0;
  int32_t value = 0;
  std::string text;
  // platform::CurrentThreadId() of the thread the callback ran on.
  uint32_t thread_id = 0;
};

// The message a test expects the callback to be given.
DeliveredMessage Message(uint8_t type, int32_t value, std::string text);

// Compares what the callback was given; the thread is not part of the message.
bool operator==(const DeliveredMessage& a, const DeliveredMessage& b);
std::ostream& operator<<(std::ostream& out, const DeliveredMessage& message);

class CallbackRecorder : public MessageLog<DeliveredMessage> {
 public:
  // Adds one message, with the thread it arrived on. A custom callback may call it and then do
  // more (block, reply) on the server's thread.
  void Record(uint8_t type, int32_t value, const char* text);
};

constexpr size_t kRecorderSlots = 4;

// The recorder of slot `slot` (< kRecorderSlots).
CallbackRecorder& RecorderSlot(size_t slot);

// A MessageCallback that records into RecorderSlot(slot).
MessageCallback RecordingCallback(size_t slot);

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_CALLBACK_RECORDER_H_
