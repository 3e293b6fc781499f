/*
 * Carries out both ends of one sealed exchange over the raw transport. Send packs a message and
 * hands it to RawExchange; on the server, Take has Locate split the bytes, Check compare the
 * credential and the platform open the payload, then packs the reply, which Send examines with the
 * same Locate and Check. Each end owns its verified blobs, the one member that changes after
 * construction, and a mutex guards them.
 */
#include "sealed_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bench_support.h"
#include "codec/credential.h"
#include "codec/message.h"
#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "raw_transport.h"

namespace sealpipe::bench {
namespace {

constexpr MessageType kType = 7;
constexpr MessageValue kValue = 42;

// The fields of a wire message, checked against its size as the codec checks them.
struct Fields {
  bool well_formed = false;
  uint8_t type = 0;
  const uint8_t* token = nullptr;
  uint32_t token_length = 0;
  uint8_t* payload = nullptr;
  uint32_t payload_length = 0;
};

// The returned pointers lead into `message`, so it must outlive them and not be resized. With a
// 13-byte header, a 100-byte message declaring a 60-byte token has token_end 73 and a 27-byte
// payload; declaring 88 gives 101, past the end, and is refused.
Fields Locate(std::vector<uint8_t>& message) {
  Fields fields;
  if (message.size() < kFixedHeaderSize) return fields;
  const uint64_t total = ReadUint32Le(message.data());
  fields.type = message[kTotalLengthSize];
  fields.token_length = ReadUint32Le(message.data() + kFixedHeaderSize - 4);
  // Added in 64 bits, since a declared length near 2^32 would wrap in 32 bits to a small offset
  // and pass the check below.
  const uint64_t token_end = uint64_t{kFixedHeaderSize} + fields.token_length;
  if (total != message.size() || token_end > total) return fields;
  fields.token = message.data() + kFixedHeaderSize;
  fields.payload = message.data() + token_end;
  fields.payload_length = static_cast<uint32_t>(total - token_end);
  fields.well_formed = true;
  return fields;
}

// A credential sealed once, as a kept one is.
std::vector<uint8_t> KeptToken(SealingWork work, const std::u16string& credential) {
  return work == SealingWork::kAsLibrary ? ProtectText(credential) : std::vector<uint8_t>();
}

// The credential blob of one message: the kept one, or sealed now.
std::vector<uint8_t> TokenFor(SealingWork work, const std::vector<uint8_t>& kept,
                              const std::u16string& credential) {
  return work == SealingWork::kAsLibrary ? kept : ProtectText(credential);
}

}  // namespace

bool VerifiedBlobs::Check(const uint8_t* blob, size_t size, const std::u16string& credential,
                          SealingWork work) {
  if (work == SealingWork::kAsLibrary) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::vector<uint8_t>& kept : kept_) {
      if (kept.size() == size && std::memcmp(kept.data(), blob, size) == 0) return true;
    }
  }
  std::vector<uint8_t> opened;
  // Opening runs outside the lock, so threads do not wait for each other's opening; two that meet
  // the same new blob may both keep it, which merely repeats an entry.
  if (!platform::OpenForCurrentUser(blob, static_cast<uint32_t>(size), opened)) return false;
  // The credential counts 16-bit units, so 8 of them must open to 16 bytes; comparing sizes first
  // keeps memcmp inside both buffers.
  if (opened.size() != credential.size() * 2 ||
      std::memcmp(opened.data(), credential.data(), opened.size()) != 0) {
    return false;
  }
  if (work == SealingWork::kAsLibrary) {
    std::lock_guard<std::mutex> guard(lock_);
    kept_.emplace_back(blob, blob + size);
  }
  return true;
}

// Members are initialised in declaration order, so credential_ is ready when kept_token_ is made
// from it.
SealedReceiver::SealedReceiver(SealingWork work, ExchangeShape shape)
    : work_(work),
      shape_(shape),
      account_(geteuid()),
      credential_(BuiltInCredential()),
      kept_token_(KeptToken(work, credential_)) {}

bool SealedReceiver::AcceptsPeer(int connection) const {
  return !shape_.peer_checks || PeerRunsAs(connection, account_);
}

bool SealedReceiver::Take(std::vector<uint8_t>& request, std::vector<uint8_t>* answer) {
  const Fields fields = Locate(request);
  if (!fields.well_formed ||
      !verified_.Check(fields.token, fields.token_length, credential_, work_)) {
    return false;
  }
  // Opened where it lies, as the library's server opens a request; the handler would read it
  // here.
  if (fields.payload_length != 0 &&
      !platform::OpenInPlaceForCurrentUser(
          fields.payload, fields.payload_length, [](void*, const uint8_t*, uint32_t) {}, nullptr)) {
    return false;
  }
  if (!shape_.answered) {
    // Drops whatever the caller's vector held, so no earlier reply is left in it.
    answer->clear();
    return true;
  }
  *answer = PackWireMessage(fields.type, 0, TokenFor(work_, kept_token_, credential_), {});
  return !answer->empty();
}

SealedSender::SealedSender(SealingWork work, size_t text_size, ExchangeShape shape)
    : work_(work),
      shape_(shape),
      credential_(BuiltInCredential()),
      payload_(AnsiToWide(BenchText(text_size))),
      kept_token_(KeptToken(work, credential_)) {}

std::vector<uint8_t> SealedSender::Message() const {
  return PackWireMessageSealing(kType, kValue, TokenFor(work_, kept_token_, credential_), payload_);
}

size_t SealedSender::WireSize() const { return Message().size(); }

bool SealedSender::Send(const std::string& path) {
  const std::vector<uint8_t> message = Message();
  std::vector<uint8_t> answer;
  if (message.empty() || !RawExchange(path, message, &answer, shape_.peer_checks)) return false;
  // Without an answer in the shape, even one byte from the server fails the exchange.
  if (!shape_.answered) return answer.empty();
  const Fields fields = Locate(answer);
  return fields.well_formed && fields.payload_length == 0 &&
         verified_.Check(fields.token, fields.token_length, credential_, work_);
}

}  // namespace sealpipe::bench
