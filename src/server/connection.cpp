#include "server/connection.h"

#include <new>
#include <string>
#include <utility>

#include "codec/message.h"
#include "console/console.h"

namespace sealpipe {

ReadBuffer ReadBuffer::Allocate() noexcept {
  ReadBuffer buffer;
  buffer.bytes.reset(new (std::nothrow) uint8_t[kPipeReadBufferSize]());
  return buffer;
}

void ReportRequestReadEnd(uint32_t error) noexcept {
  if (error == platform::kErrorBrokenPipe) {
    ConsolePrint("InstanceThread: client disconnected.\n");
  } else {
    ConsolePrint("InstanceThread ReadFile failed, GLE=%d.\n", static_cast<int>(error));
  }
}

void ReportReadBufferFailure() noexcept {
  ConsolePrint("\nERROR - Pipe Server Failure:\n");
  ConsolePrint("InstanceThread got an unexpected NULL heap allocation.\n");
  ConsolePrint("InstanceThread exitting.\n");
}

void ReadBuffer::TrimScratch() noexcept {
  // Swapping with an empty container is the one way to give capacity back that cannot throw.
  if (request.capacity() > kKeptRequestCapacity) std::vector<uint8_t>().swap(request);
  if (text.capacity() > kKeptRequestCapacity) std::string().swap(text);
}

void ReadBuffer::ReleaseScratch() noexcept {
  std::vector<uint8_t>().swap(request);
  std::string().swap(text);
}

void DeliverRequest(const Delivery& delivery, RequestRead& request) noexcept {
  ReadBuffer scratch;
  DeliverRequest(delivery, request, scratch);
}

void DeliverRequest(const Delivery& delivery, RequestRead& request, ReadBuffer& buffer) noexcept {
  try {
    if (request.refused) {
      // Only the header arrived; what it declares is never looked at further.
      const uint8_t type = request.bytes.size() > kTypeOffset ? request.bytes[kTypeOffset] : 0;
      if (delivery.deliver != nullptr) {
        delivery.deliver(delivery.context, type, kFailedCheckValue, std::string());
      }
      return;
    }
    ReceivedMessage message(std::move(request.bytes));
    const int32_t value = ParseMessageToAnsi(message, buffer.text);
    // The storage goes back to the thread for its next request before the callback runs, so
    // that it survives a callback that throws.
    request.bytes = std::move(message.body);
    if (delivery.deliver != nullptr)
      delivery.deliver(delivery.context, message.type, value, buffer.text);
  } catch (...) {
    // Neither a failed allocation nor an exception escaping a host callback may take the
    // pool thread, and with it the host process, down.
  }
}

void ServeConnection(platform::PipeHandle& instance, ReadBuffer& buffer, const Delivery& delivery,
                     Deadline deadline, const ConnectionHooks& hooks) noexcept {
  if (!buffer.bytes) buffer = ReadBuffer::Allocate();
  if (!buffer.bytes) {
    ReportReadBufferFailure();
    platform::DisconnectPipeInstance(instance);
    return;
  }
  RequestRead request;
  try {
    bool idle = true;
    request = ReadRequest(
        [&](void* into, uint32_t size, uint32_t* delivered, uint32_t timeout_ms) {
          if (!idle) return platform::ReadPipe(instance, into, size, delivered, timeout_ms);
          // Until the client says something, wait in short slices, so that an idle connection
          // can give its handler up when others need it.
          for (;;) {
            const uint32_t slice = timeout_ms < kIdleCheckMs ? timeout_ms : kIdleCheckMs;
            const uint32_t error = platform::ReadPipe(instance, into, size, delivered, slice);
            if (error != platform::kErrorTimeout || slice == timeout_ms) return error;
            timeout_ms -= slice;
            if (hooks.should_yield(hooks.context)) {
              // A last look: bytes that came while the pool decided are served, not dropped.
              const uint32_t last = platform::ReadPipe(instance, into, size, delivered, 0);
              return last == platform::kErrorTimeout ? platform::kErrorOperationAborted : last;
            }
          }
        },
        buffer.bytes.get(), deadline,
        [&] {
          idle = false;
          hooks.on_first_bytes(hooks.context);
        },
        std::move(buffer.request));
  } catch (...) {
    // The request outgrew memory: it is dropped, and the connection is closed as usual.
  }
  if (!request.bytes.empty()) DeliverRequest(delivery, request, buffer);
  request.bytes.clear();
  buffer.request = std::move(request.bytes);
  buffer.text.clear();
  buffer.TrimScratch();

  // Nothing is ever written back, so the flush returns at once; it stays for a peer that
  // might one day be answered, bounded like everything else a connection does.
  platform::FlushPipe(instance, kRequestTimeoutMs);
  platform::DisconnectPipeInstance(instance);
  ConsolePrint("InstanceThread exiting. ThreadID=%u\n", platform::CurrentThreadId());
}

}  // namespace sealpipe
