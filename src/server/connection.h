// One connection of a server: its request read under a deadline and a size limit, checked and
// delivered, then the connection ended. Everything a connection prints stands here, in the
// order peers have always seen it.
#ifndef SEALPIPE_SERVER_CONNECTION_H_
#define SEALPIPE_SERVER_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "server/large_buffer_cache.h"
#include "server/pipe_server.h"
#include "util/deadline.h"

namespace sealpipe {

// The buffers a pool thread reuses for every connection it serves.
struct ReadBuffer {
  // Null when it could not be allocated; the connection then reports that and is closed.
  static ReadBuffer Allocate() noexcept;
  std::unique_ptr<uint8_t[]> bytes;
  // Where requests are assembled and their payloads opened (in place, where the sealing allows
  // it), and where their texts are made: kept between connections up to kKeptRequestCapacity
  // each, so that a thread serving one message after another faults in no fresh pages for
  // them; larger ones go to `large_buffers`.
  std::vector<uint8_t> request;
  std::string text;
  // The server's cache of one large message's buffers, when there is one: larger requests
  // take their buffers from it, and give them back to it.
  LargeBufferCache* large_buffers = nullptr;
  // Gives back what grew above the kept capacity (to the cache, when there is one).
  void TrimScratch() noexcept;
  // Gives all of it back, for a thread that found no client for a whole idle wait: an idle
  // server keeps no message-sized buffers.
  void ReleaseScratch() noexcept;
};

// A thread keeps this much request capacity between connections; one that served a larger
// message gives the rest back.
constexpr size_t kKeptRequestCapacity = 4 * 1024 * 1024;

// How much of a request one read may take straight into its place once its total is known:
// a whole record of the Linux backend. Each read's room is zeroed before the read fills it, so
// a larger room would only zero more bytes again for the next read.
constexpr uint32_t kDirectReadSize = 64 * 1024;

// Reads one request until its declared total has arrived, a read fails or delivers nothing, or
// `deadline` passes (a failed read with kErrorTimeout). A total above the message limit ends
// the read at once. `on_first_bytes` runs once, when the client's first bytes arrive. Prints
// why a read ended it. `read` has ReadPipe's shape plus a time-out. Reads go into `buffer`
// (kPipeReadBufferSize bytes) until the header has told the total, then straight into the
// request's bytes, never past the total: bytes past it arrive only in a read into `buffer`.
struct RequestRead {
  std::vector<uint8_t> bytes;
  bool refused = false;   // the declared total is above the limit
  bool complete = false;  // the declared total arrived
  // The read's error that ended it before the request was whole (kErrorTimeout for the
  // deadline), 0 otherwise.
  uint32_t ended_by = 0;
};
template <typename ReadFunction, typename FirstBytes>
RequestRead ReadRequest(ReadFunction&& read, uint8_t* buffer, const Deadline& deadline,
                        FirstBytes&& on_first_bytes, std::vector<uint8_t> storage = {},
                        LargeBufferCache* large_buffers = nullptr);

// What a read that ends a request prints.
void ReportRequestReadEnd(uint32_t error) noexcept;

// Checks one request and hands it to `delivery`: type, value and payload, or type, -1 and an
// empty payload when the check fails (value 120 keeps its text when only the credential
// failed). A request too short for its fixed fields, whose lengths reach past what arrived, or
// that was refused for its size, is a failed check.
// The request's bytes come back in `request.bytes` (emptied, capacity kept) for the next one.
// `call` says whether the check passed, and receives the handler's reply.
void DeliverRequest(const Delivery& delivery, RequestRead& request, Call& call) noexcept;
// The same through the text buffer of a pool thread.
void DeliverRequest(const Delivery& delivery, RequestRead& request, ReadBuffer& buffer,
                    Call& call) noexcept;

// What the pool learns from, and asks of, a connection while its request is read.
struct ConnectionHooks {
  // The client's first bytes have arrived: the connection is no longer idle.
  void (*on_first_bytes)(void* context);
  // Asked about once a second while nothing has arrived yet: true when the pool is short of
  // handlers and this idle connection should make room (it then ends as an aborted read).
  bool (*should_yield)(void* context);
  // Asked once, without a lock, before the first wait: true when the pool already asked this
  // connection to make room as it was accepted.
  bool (*asked_to_yield)(void* context);
  // The whole request has arrived: from now on the connection is handled and answered, even
  // while the server stops.
  void (*on_request_complete)(void* context);
  void* context;
};

// How often a connection that has sent nothing asks whether it should make room.
constexpr uint32_t kIdleCheckMs = 1000;
// How long a connection turned away on arrival (see ConnectionHooks::asked_to_yield) has for its
// first bytes: ample for a client that writes once connected, short for a flood.
constexpr uint32_t kTurnAwayGraceMs = 250;

// Serves the connection `instance` has just accepted: reads the request by `deadline`,
// delivers it, answers it when the delivery asks for that, then disconnects the instance
// (flushing the answer first where disconnecting would discard it). What happened is counted in
// `counters` when given (see ServerStats). True when the handler's exit line is owed: the caller
// prints it (see PrintHandlerExit), with whatever it prints next, in one go.
bool ServeConnection(platform::PipeHandle& instance, ReadBuffer& buffer, const Delivery& delivery,
                     Deadline deadline, const ConnectionHooks& hooks,
                     ServerCounters* counters = nullptr) noexcept;

// The exit line of the handler that served a connection, and `next`, when given, after it.
void PrintHandlerExit(const char* next = nullptr) noexcept;

// The three lines of a failed allocation of the read buffer.
void ReportReadBufferFailure() noexcept;

}  // namespace sealpipe

#include "codec/framing.h"
#include "state/settings.h"

namespace sealpipe {

template <typename ReadFunction, typename FirstBytes>
RequestRead ReadRequest(ReadFunction&& read, uint8_t* buffer, const Deadline& deadline,
                        FirstBytes&& on_first_bytes, std::vector<uint8_t> storage,
                        LargeBufferCache* large_buffers) {
  FramedMessageAssembly assembly(std::move(storage), kMaxMessageBytes);
  if (large_buffers != nullptr) {
    assembly.SetStorageSource(
        [](void* cache, size_t total, std::vector<uint8_t>& bytes) {
          static_cast<LargeBufferCache*>(cache)->TakeRequestStorage(total, bytes);
        },
        large_buffers);
  }
  bool first = true;
  uint32_t ended_by = 0;
  for (;;) {
    // Once the header has told the total, the rest is read straight into its place.
    uint32_t room = 0;
    uint8_t* const into = assembly.Room(kDirectReadSize, &room);
    uint8_t* const target = into != nullptr ? into : buffer;
    const uint32_t size = into != nullptr ? room : kPipeReadBufferSize;
    uint32_t delivered = 0;
    const uint32_t error = deadline.Expired()
                               ? platform::kErrorTimeout
                               : read(target, size, &delivered, deadline.RemainingMs());
    const bool read_ok = error == platform::kErrorSuccess || error == platform::kErrorMoreData;
    if (!read_ok || delivered == 0) {
      if (into != nullptr) assembly.CommitRoom(0);
      // A message-mode read that succeeds with 0 bytes is a zero-length write by the client;
      // it ends the request like a failure, with the code the read left behind.
      ReportRequestReadEnd(error);
      ended_by = error;
      break;
    }
    if (first) {
      first = false;
      on_first_bytes();
    }
    const uint32_t taken = delivered > size ? size : delivered;
    if (into != nullptr ? assembly.CommitRoom(taken) : assembly.Append(buffer, taken)) break;
  }
  RequestRead result;
  result.refused = assembly.refused();
  result.complete = assembly.complete();
  result.ended_by = ended_by;
  result.bytes = assembly.TakeBytes();
  return result;
}

}  // namespace sealpipe

#endif  // SEALPIPE_SERVER_CONNECTION_H_
