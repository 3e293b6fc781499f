#include "server/connection.h"

#include <new>
#include <string>
#include <utility>

#include "client/message_preparation.h"
#include "client/named_pipe_client.h"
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
  if (request.capacity() > kKeptRequestCapacity) {
    if (large_buffers != nullptr) {
      large_buffers->KeepRequestStorage(request);
    } else {
      std::vector<uint8_t>().swap(request);
    }
  }
  if (text.capacity() > kKeptRequestCapacity) {
    if (large_buffers != nullptr) {
      large_buffers->KeepText(text);
    } else {
      std::string().swap(text);
    }
  }
}

void ReadBuffer::ReleaseScratch() noexcept {
  std::vector<uint8_t>().swap(request);
  std::string().swap(text);
}

void DeliverRequest(const Delivery& delivery, RequestRead& request, Call& call) noexcept {
  ReadBuffer scratch;
  DeliverRequest(delivery, request, scratch, call);
}

void DeliverRequest(const Delivery& delivery, RequestRead& request, ReadBuffer& buffer,
                    Call& call) noexcept {
  try {
    call.checked = false;
    if (request.refused) {
      // Only the header arrived; what it declares is never looked at further.
      const uint8_t type = request.bytes.size() > kTypeOffset ? request.bytes[kTypeOffset] : 0;
      if (delivery.deliver != nullptr) {
        delivery.deliver(delivery.context, type, kFailedCheckValue, std::string(), call);
      }
      return;
    }
    // The text of a large request takes the server's kept buffer when it is large enough for
    // the text's usual size (one byte a unit); a larger text grows it as it would any buffer.
    if (buffer.large_buffers != nullptr && request.bytes.size() > kKeptRequestCapacity) {
      buffer.large_buffers->TakeText(request.bytes.size() / 2, buffer.text);
    }
    ReceivedMessage message(std::move(request.bytes));
    const int32_t value = ParseMessageToText(
        message, buffer.text, delivery.utf8_text ? TextEncoding::kUtf8 : TextEncoding::kAnsi,
        &call.checked, delivery.credential.empty() ? nullptr : &delivery.credential);
    // The storage goes back to the thread for its next request before the callback runs, so
    // that it survives a callback that throws.
    request.bytes = std::move(message.body);
    if (delivery.deliver != nullptr)
      delivery.deliver(delivery.context, message.type, value, buffer.text, call);
  } catch (...) {
    // Neither a failed allocation nor an exception escaping a host callback may take the
    // pool thread, and with it the host process, down.
  }
}

namespace {

// Writes the answer to a handled request: the handler's reply, or an empty one, sealed like any
// message. A client that reads nothing (a context-menu command) has usually gone already; the
// write then fails, which costs nothing. True when it was written.
bool AnswerRequest(platform::PipeHandle& instance, uint8_t type, const Call& call,
                   const Delivery& delivery) noexcept {
  std::vector<uint8_t> answer;
  if (!call.checked) {
    // A request that failed the check was handled only as a failure: its answer carries no
    // credential, so that it fails the sender's check in turn and the send is not reported as
    // delivered (a sender whose key changed under it seals afresh for the next one).
    answer = PackWireMessage(type, 0, {}, {});
    if (answer.empty()) return false;
  } else if (PrepareMessage(type, 0, call.reply, &answer,
                            delivery.credential.empty() ? nullptr : &delivery.credential) !=
             platform::kErrorSuccess) {
    return false;
  }
  return WriteWholeMessage(instance, answer, Deadline::After(kRequestTimeoutMs)) ==
         platform::kErrorSuccess;
}

}  // namespace

namespace {

// Counts how a connection's request ended, when it did not arrive whole.
void CountUnfinishedRequest(ServerCounters* counters, const RequestRead& request,
                            bool yielded) noexcept {
  if (counters == nullptr) return;
  if (request.refused) {
    counters->too_large.fetch_add(1, std::memory_order_relaxed);
  } else if (yielded) {
    counters->shed.fetch_add(1, std::memory_order_relaxed);
  } else if (!request.complete && request.ended_by == platform::kErrorTimeout) {
    counters->timed_out.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void PrintHandlerExit(const char* next) noexcept {
  ConsolePrint("InstanceThread exiting. ThreadID=%u\n%s", platform::CurrentThreadId(),
               next != nullptr ? next : "");
}

bool ServeConnection(platform::PipeHandle& instance, ReadBuffer& buffer, const Delivery& delivery,
                     Deadline deadline, const ConnectionHooks& hooks,
                     ServerCounters* counters) noexcept {
  if (!buffer.bytes) buffer = ReadBuffer::Allocate();
  if (!buffer.bytes) {
    ReportReadBufferFailure();
    platform::DisconnectPipeInstance(instance);
    return false;
  }
  RequestRead request;
  bool yielded = false;
  try {
    bool idle = true;
    bool first_look = true;
    request = ReadRequest(
        [&](void* into, uint32_t size, uint32_t* delivered, uint32_t timeout_ms) {
          if (!idle) return platform::ReadPipe(instance, into, size, delivered, timeout_ms);
          if (first_look && hooks.asked_to_yield(hooks.context)) {
            // Turned away on arrival: served only if it speaks within a short grace, which a
            // client that writes as soon as it is connected always does, and a flood does not.
            first_look = false;
            const uint32_t grace = timeout_ms < kTurnAwayGraceMs ? timeout_ms : kTurnAwayGraceMs;
            const uint32_t last = platform::ReadPipe(instance, into, size, delivered, grace);
            if (last != platform::kErrorTimeout) return last;
            return hooks.should_yield(hooks.context)
                       ? platform::kErrorOperationAborted
                       : platform::ReadPipe(instance, into, size, delivered, timeout_ms);
          }
          first_look = false;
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
              if (last != platform::kErrorTimeout) return last;
              yielded = true;
              return platform::kErrorOperationAborted;
            }
          }
        },
        buffer.bytes.get(), deadline,
        [&] {
          idle = false;
          hooks.on_first_bytes(hooks.context);
        },
        std::move(buffer.request), buffer.large_buffers);
  } catch (...) {
    // The request outgrew memory: it is dropped, and the connection is closed as usual.
  }
  // A request that did not arrive whole is handed on only by the compatible server, as a
  // failed check; a server that answers leaves it alone, and its sender sees the connection
  // break instead of an answer.
  const bool whole = request.complete;
  const uint8_t type = request.bytes.size() > kTypeOffset ? request.bytes[kTypeOffset] : 0;
  Call call;
  if (whole) hooks.on_request_complete(hooks.context);
  if (delivery.tell_sender) call.sender_pid = platform::PipeClientProcessId(instance);
  CountUnfinishedRequest(counters, request, yielded);
  if (!request.bytes.empty() && (whole || !delivery.answer)) {
    if (counters != nullptr) counters->EnterHandler();
    DeliverRequest(delivery, request, buffer, call);
    if (counters != nullptr) {
      counters->LeaveHandler();
      (call.checked ? counters->delivered : counters->failed_checks)
          .fetch_add(1, std::memory_order_relaxed);
    }
  }
  request.bytes.clear();
  buffer.request = std::move(request.bytes);
  buffer.text.clear();
  buffer.TrimScratch();

  bool answered = false;
  if (whole && delivery.answer) answered = AnswerRequest(instance, type, call, delivery);
  // Win32 drops what the client has not read yet when the instance disconnects, so an answer
  // is flushed first. A connection that nothing was written to has nothing to flush.
  if (answered && !platform::DisconnectKeepsUnreadWrites()) {
    platform::FlushPipe(instance, kRequestTimeoutMs);
  }
  platform::DisconnectPipeInstance(instance);
  return true;
}

}  // namespace sealpipe
