// What the suites of sealpipe's own interface share: a handler that records into a context of
// its own, and a count of the process's threads and handles.
#ifndef SEALPIPE_TESTS_API_API_SUPPORT_H_
#define SEALPIPE_TESTS_API_API_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/message_log.h"

namespace sealpipe::test {

struct ReceivedByHandler {
  uint8_t type;
  int32_t value;
  std::string text;  // text_size bytes, NULs included
  bool terminated;   // text[text_size] was a NUL
};

// The context of a recording sealpipe_message_fn.
class HandlerRecord : public MessageLog<ReceivedByHandler> {
 public:
  // A sealpipe_message_fn whose context is a HandlerRecord.
  static void Handler(void* context, uint8_t type, int32_t value, const char* text,
                      size_t text_size);
};

// Threads and OS handles (descriptors on Linux) of this process right now.
struct ProcessResources {
  size_t threads = 0;
  size_t handles = 0;
};
ProcessResources CurrentProcessResources();

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_API_API_SUPPORT_H_
