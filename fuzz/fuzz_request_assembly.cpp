// The server's request path under arbitrary clients: the instance handler's read loop, fed by a
// fake message-mode pipe, then delivery to a recording host callback.
//
// Input layout, so that seeds can say how a client wrote its bytes:
//   byte 0          flags: bit 0 CredentialText built (else empty); bit 1 no host callback;
//                   bits 2-3 how the pipe ends once every write has been read (kPipeEnds)
//   byte 1          n, the number of write sizes that follow
//   n x 2 bytes     little-endian sizes of the client's first n writes; a size past the
//                   remaining bytes is cut to them, and a size of 0 is a zero-length write
//   the rest        the bytes the client writes; what the n sizes leave is one last write
// A write larger than a read's buffer arrives as several reads, all but the last
// failing with "more data", as on a Win32 message-mode pipe.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "codec/framing.h"
#include "codec/message.h"
#include "compat/compatible_server.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "server/connection.h"
#include "server/pipe_server.h"
#include "state/module_state.h"
#include "state/settings.h"

namespace {

namespace platform = sealpipe::platform;

using sealpipe::fuzz::LittleEndian32;
using sealpipe::fuzz::Require;

// What the reads return once the client's writes are used up: it closed (109), the pipe was
// torn down under us (233), it wrote a zero-length message, or some other failure.
constexpr uint32_t kPipeEnds[4] = {platform::kErrorBrokenPipe, platform::kErrorPipeNotConnected,
                                   platform::kErrorSuccess, platform::kApplicationErrorBit | 5};

struct Client {
  bool credential_built = false;
  bool has_callback = true;
  uint32_t end_error = platform::kErrorBrokenPipe;
  std::vector<std::vector<uint8_t>> writes;
};

Client DecodeClient(const uint8_t* data, size_t size) {
  Client client;
  if (size == 0) return client;
  const uint8_t flags = data[0];
  client.credential_built = (flags & 1) != 0;
  client.has_callback = (flags & 2) == 0;
  client.end_error = kPipeEnds[(flags >> 2) & 3];
  size_t offset = 1;
  size_t count = 0;
  if (offset < size) count = data[offset++];
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count && size - offset >= 2; ++i, offset += 2) {
    sizes.push_back(data[offset] | (data[offset + 1] << 8));
  }
  for (const size_t write_size : sizes) {
    const size_t taken = std::min(write_size, size - offset);
    client.writes.emplace_back(data + offset, data + offset + taken);
    offset += taken;
  }
  if (offset < size) client.writes.emplace_back(data + offset, data + size);
  return client;
}

struct Read {
  uint32_t error;
  uint32_t delivered;
};

// A message-mode pipe replaying the client's writes, remembering every read it answered.
class FakePipe {
 public:
  explicit FakePipe(const Client& client) : client_(client) {}

  uint32_t ReadInto(void* buffer, uint32_t size, uint32_t* bytes_read) {
    Require(buffer != nullptr && size != 0 && bytes_read != nullptr);
    // A loop that goes on reading after a read ended the request would block forever on a
    // real pipe.
    Require(!ended_);
    *bytes_read = 0;
    uint32_t error = client_.end_error;
    if (write_ < client_.writes.size()) {
      const std::vector<uint8_t>& write = client_.writes[write_];
      const size_t taken = std::min<size_t>(size, write.size() - offset_);
      if (taken != 0) std::memcpy(buffer, write.data() + offset_, taken);
      offset_ += taken;
      *bytes_read = static_cast<uint32_t>(taken);
      delivered_.insert(delivered_.end(), write.data() + offset_ - taken, write.data() + offset_);
      if (offset_ == write.size()) {
        ++write_;
        offset_ = 0;
        error = platform::kErrorSuccess;
      } else {
        error = platform::kErrorMoreData;
      }
    }
    const bool read_ok = error == platform::kErrorSuccess || error == platform::kErrorMoreData;
    ended_ = !read_ok || *bytes_read == 0;
    reads_.push_back({error, *bytes_read});
    return error;
  }

  const std::vector<Read>& reads() const { return reads_; }
  const std::vector<uint8_t>& delivered() const { return delivered_; }

 private:
  const Client& client_;
  size_t write_ = 0;
  size_t offset_ = 0;
  bool ended_ = false;
  std::vector<Read> reads_;
  std::vector<uint8_t> delivered_;
};

bool DeclaredTotalArrived(const uint8_t* bytes, size_t size) {
  return size >= 4 && size >= LittleEndian32(bytes);
}

// The loop must stop at the first read that ends the request or completes the declared total,
// and at no earlier one; the request is then every byte those reads delivered.
void CheckAssembly(const FakePipe& pipe, const std::vector<uint8_t>& request) {
  Require(request == pipe.delivered());
  const std::vector<Read>& reads = pipe.reads();
  Require(!reads.empty());
  size_t accumulated = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    const Read& read = reads[i];
    const bool read_ok =
        read.error == platform::kErrorSuccess || read.error == platform::kErrorMoreData;
    const bool ends = !read_ok || read.delivered == 0;
    if (!ends) accumulated += read.delivered;
    const bool complete = !ends && DeclaredTotalArrived(request.data(), accumulated);
    Require((ends || complete) == (i + 1 == reads.size()));
  }
  Require(accumulated == request.size());
}

struct Delivery {
  int calls = 0;
  uint8_t type = 0;
  int32_t value = 0;
  std::string text;
};

Delivery g_delivery;

void RecordDelivery(uint8_t type, int32_t value, const char* text) {
  Require(text != nullptr);
  ++g_delivery.calls;
  g_delivery.type = type;
  g_delivery.value = value;
  g_delivery.text = text;
}

// Whether the message passed the credential check, read straight from the bytes: a sealed
// credential inside the body that opens to `credential`, and a payload inside the body.
struct CheckOutcome {
  bool well_formed = false;
  bool passed = false;
  // A payload that is there but does not open fails the check for every value, 120 included.
  bool payload_opens = false;
  int32_t value = -1;
};

CheckOutcome ExpectedCheck(const std::vector<uint8_t>& request, const std::u16string& credential) {
  CheckOutcome outcome;
  if (request.size() < 13) return outcome;
  const uint8_t* body = request.data() + 5;
  const uint64_t body_size = request.size() - 5;
  outcome.value = static_cast<int32_t>(LittleEndian32(body));
  const uint64_t token_length = LittleEndian32(body + 4);
  const uint64_t total_length = LittleEndian32(request.data());
  if (8 + token_length > body_size || total_length < 13 + token_length) return outcome;
  if (total_length - 5 > body_size) return outcome;  // the payload ends past the body
  outcome.well_formed = true;
  std::u16string token;
  std::vector<uint8_t> opened;
  if (token_length != 0 &&
      platform::OpenForCurrentUser(body + 8, static_cast<uint32_t>(token_length), opened)) {
    for (size_t i = 0; i + 1 < opened.size(); i += 2) {
      token.push_back(static_cast<char16_t>(opened[i] | (opened[i + 1] << 8)));
    }
  }
  outcome.passed = token == credential;
  const uint64_t payload_length = total_length - 13 - token_length;
  std::vector<uint8_t> payload;
  outcome.payload_opens =
      payload_length == 0 ||
      platform::OpenForCurrentUser(body + 8 + token_length, static_cast<uint32_t>(payload_length),
                                   payload);
  return outcome;
}

void CheckDelivery(const std::vector<uint8_t>& request, const Client& client,
                   const std::u16string& credential) {
  if (request.empty() || !client.has_callback) {
    Require(g_delivery.calls == 0);
    return;
  }
  Require(g_delivery.calls == 1);
  Require(g_delivery.type == (request.size() > 4 ? request[4] : 0));

  const CheckOutcome outcome = ExpectedCheck(request, credential);
  const bool keeps_payload = outcome.well_formed && outcome.payload_opens &&
                             (outcome.passed || outcome.value == sealpipe::kUncheckedValue);
  if (!keeps_payload) {
    Require(g_delivery.value == -1);
    Require(g_delivery.text.empty());
    return;
  }
  Require(g_delivery.value == outcome.value);
  // The text is what the codec opened, in the ANSI code page; the codec itself has a fuzzer.
  std::u16string payload;
  const sealpipe::ReceivedMessage message(request);
  Require(IPC_ContextMenus::IPCIf().ParseMessage(message, payload) == outcome.value);
  Require(g_delivery.text == sealpipe::WideToAnsi(payload));
}

std::u16string ConfigureServer(const Client& client) {
  sealpipe::ModuleState& state = sealpipe::State();
  std::lock_guard<std::mutex> guard(state.ModuleLock);
  if (client.credential_built) {
    sealpipe::BuildCredential();
  } else {
    state.CredentialText.clear();
  }
  state.callback = client.has_callback ? RecordDelivery : nullptr;
  return state.CredentialText;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The read loop prints a line whenever a read ends a request; libFuzzer reports on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Client client = DecodeClient(data, size);
  const std::u16string credential = ConfigureServer(client);
  g_delivery = Delivery();

  FakePipe pipe(client);
  // Zero-filled like the instance handler's buffer; a fresh allocation per input lets ASan see
  // any access past its 4096 bytes.
  std::vector<uint8_t> buffer(sealpipe::kPipeReadBufferSize);
  sealpipe::RequestRead read = sealpipe::ReadRequest(
      [&pipe](void* into, uint32_t buffer_size, uint32_t* delivered, uint32_t) {
        return pipe.ReadInto(into, buffer_size, delivered);
      },
      buffer.data(), sealpipe::Deadline::Never(), [] {});
  sealpipe::Call call;
  if (read.refused) {
    // Refused on its header alone: a declared total above the limit, at most the type kept,
    // and a failed check of that type for the callback.
    Require(read.bytes.size() >= 4 && read.bytes.size() <= 5);
    Require(sealpipe::ReadUint32Le(read.bytes.data()) > sealpipe::kMaxMessageBytes);
    const uint8_t type = read.bytes.size() == 5 ? read.bytes[4] : 0;
    sealpipe::DeliverRequest(sealpipe::CompatibleDelivery(), read, call);
    if (client.has_callback) {
      Require(g_delivery.calls == 1 && g_delivery.type == type && g_delivery.value == -1 &&
              g_delivery.text.empty());
    }
    return 0;
  }
  const std::vector<uint8_t> request = read.bytes;
  CheckAssembly(pipe, request);

  if (!request.empty()) sealpipe::DeliverRequest(sealpipe::CompatibleDelivery(), read, call);
  CheckDelivery(request, client, credential);
  return 0;
}
