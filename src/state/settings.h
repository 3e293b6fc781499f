// Limits fixed when the library is built (CMake cache values); see the README for what each
// costs. The defaults are what the library ships with.
#ifndef SEALPIPE_STATE_SETTINGS_H_
#define SEALPIPE_STATE_SETTINGS_H_

#include <cstdint>

#ifndef SEALPIPE_MAX_HANDLERS
#define SEALPIPE_MAX_HANDLERS 256
#endif
#ifndef SEALPIPE_REQUEST_TIMEOUT_MS
#define SEALPIPE_REQUEST_TIMEOUT_MS 10000
#endif
#ifndef SEALPIPE_REPLY_TIMEOUT_MS
#define SEALPIPE_REPLY_TIMEOUT_MS 30000
#endif
#ifndef SEALPIPE_MAX_MESSAGE_BYTES
#define SEALPIPE_MAX_MESSAGE_BYTES 16777216
#endif

namespace sealpipe {

// Connections one server holds at once, each on a thread of its own.
constexpr uint32_t kMaxHandlers = SEALPIPE_MAX_HANDLERS;
// How long a connection may take to deliver its whole request.
constexpr uint32_t kRequestTimeoutMs = SEALPIPE_REQUEST_TIMEOUT_MS;
// How long a client waits for the server to take its message and close.
constexpr uint32_t kReplyTimeoutMs = SEALPIPE_REPLY_TIMEOUT_MS;
// The largest message either end sends or accepts, header included.
constexpr uint32_t kMaxMessageBytes = SEALPIPE_MAX_MESSAGE_BYTES;

static_assert(kMaxHandlers > 0 && kRequestTimeoutMs > 0 && kReplyTimeoutMs > 0 &&
                  kMaxMessageBytes >= 13,
              "every limit must leave room for one message");

}  // namespace sealpipe

#endif  // SEALPIPE_STATE_SETTINGS_H_
