/*
 * Gathers a message from successive reads until its own length prefix is satisfied, and prints why
 * a read ended it early.
 */
#include "server/request_assembly.h"

#include "codec/message.h"
#include "console/console.h"

namespace sealpipe {

bool FramedMessageAssembly::Append(const uint8_t* data, uint32_t size) {
  if (size != 0) bytes_.insert(bytes_.end(), data, data + size);
  if (!total_known_ && bytes_.size() >= kTotalLengthSize) {
    // The total counts these four bytes too, so a declared 0 to 4 completes at once.
    declared_total_ = ReadUint32Le(bytes_.data());
    total_known_ = true;
  }
  return complete();
}

void ReportRequestReadEnd(uint32_t error) {
  if (error == platform::kErrorBrokenPipe) {
    ConsolePrint("InstanceThread: client disconnected.\n");
  } else {
    // A successful read of zero bytes also lands here.
    ConsolePrint("InstanceThread ReadFile failed, GLE=%d.\n", static_cast<int>(error));
  }
}

}  // namespace sealpipe
