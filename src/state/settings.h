// Limits fixed when the library is built (CMake cache values, cmake/build_settings.cmake); the
// README says what each costs.
#ifndef SEALPIPE_STATE_SETTINGS_H_
#define SEALPIPE_STATE_SETTINGS_H_

#include "build_settings.h"

namespace sealpipe {

static_assert(kMaxHandlers > 0 && kRequestTimeoutMs > 0 && kReplyTimeoutMs > 0 &&
                  kMaxMessageBytes >= 13,
              "every limit must leave room for one message");

}  // namespace sealpipe

#endif  // SEALPIPE_STATE_SETTINGS_H_
