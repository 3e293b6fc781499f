/*
 * Turns a bare function pointer into a per-slot record: RecordingCallback picks the function built
 * for a slot, which looks up its recorder through RecorderSlot and has Record add the message to
 * that log.
 */
#include "support/callback_recorder.h"

#include <cstdlib>
#include <utility>

#include "platform/platform.h"

namespace sealpipe::test {
namespace {

// The slot is fixed at compile time, so each instantiation has its own address.
template <size_t kSlot>
void RecordInSlot(uint8_t type, int32_t value, const char* text) {
  RecorderSlot(kSlot).Record(type, value, text);
}

}  // namespace

DeliveredMessage Message(uint8_t type, int32_t value, std::string text) {
  DeliveredMessage message;
  message.type = type;
  message.value = value;
  message.text = std::move(text);
  return message;
}

bool operator==(const DeliveredMessage& a, const DeliveredMessage& b) {
  return a.type == b.type && a.value == b.value && a.text == b.text;
}

std::ostream& operator<<(std::ostream& out, const DeliveredMessage& message) {
  // Without the cast a uint8_t prints as a character: type 65 would show as A.
  return out << "{type " << static_cast<unsigned>(message.type) << ", value " << message.value
             << ", text \"" << message.text << "\" (" << message.text.size() << " bytes)}";
}

void CallbackRecorder::Record(uint8_t type, int32_t value, const char* text) {
  DeliveredMessage message;
  message.type = type;
  message.value = value;
  // The library promises a text; a null one is recorded distinguishably rather than crashing.
  message.text = text != nullptr ? text : "<null>";
  message.thread_id = platform::CurrentThreadId();
  Add(std::move(message));
}

// The static is initialized once even if several server threads make the first call together.
CallbackRecorder& RecorderSlot(size_t slot) {
  // Leaked on purpose: see the header.
  static CallbackRecorder* const slots = new CallbackRecorder[kRecorderSlots];
  if (slot >= kRecorderSlots) std::abort();
  return slots[slot];
}

MessageCallback RecordingCallback(size_t slot) {
  // Entry n must record into slot n; raising kRecorderSlots without adding entries leaves null
  // pointers that pass the check below.
  static constexpr MessageCallback kCallbacks[kRecorderSlots] = {RecordInSlot<0>, RecordInSlot<1>,
                                                                 RecordInSlot<2>, RecordInSlot<3>};
  if (slot >= kRecorderSlots) std::abort();
  return kCallbacks[slot];
}

}  // namespace sealpipe::test
