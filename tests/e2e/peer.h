// The other process of an end-to-end test: this test program started again in a peer mode.
//
//   serve PIPE                           the library's own server (StartIpcServer) on PIPE; prints
//                                        "ready" once the pipe can be opened, then one
//                                        "delivered type=T value=V hex=H" line per callback (H is
//                                        the ANSI text in hexadecimal), until it is killed
//   reply PIPE CREDENTIAL TYPE VALUE H   one connection on PIPE made straight on the platform
//                                        layer: reads one framed request, answers with a wire
//                                        message packed by the codec (CREDENTIAL "own" or
//                                        "other"; H the UTF-16 text as 4-digit hexadecimal
//                                        units), then prints
//                                        "request bytes=N token=T type=T value=V hex=H" and ends
//
// Every line is flushed as it is printed, so the test sees it at once.
#ifndef SEALPIPE_TESTS_E2E_PEER_H_
#define SEALPIPE_TESTS_E2E_PEER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/callback_recorder.h"
#include "support/child_process.h"

namespace sealpipe::test::e2e {

// argv[1] of a peer process; main hands the arguments after it to RunPeer.
constexpr char kPeerFlag[] = "--sealpipe-e2e-peer";

int RunPeer(const std::vector<std::string>& arguments);

// The credential a peer of another product build seals ("other" replies).
constexpr char16_t kOtherCredential[] = u"OtherProduct9.9.9.9";

std::string HexOfBytes(const std::string& bytes);
std::string HexOfUnits(const std::u16string& units);

// A library server in another process.
class ServerPeer {
 public:
  explicit ServerPeer(const std::string& pipe);

  // True once the peer runs and its pipe can be opened; otherwise why not, for the failure text.
  bool ready() const { return ready_; }
  std::string failure() const;

  // The messages its callback got, once at least `count` have arrived (fewer after the generous
  // time-out), in arrival order.
  std::vector<DeliveredMessage> WaitForMessages(size_t count);

  // Everything it received so far, without waiting.
  std::vector<DeliveredMessage> Messages() const;

 private:
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// What a reply peer read from its client.
struct ObservedRequest {
  uint32_t bytes = 0;
  uint32_t token_length = 0;
  uint8_t type = 0;
  int32_t value = 0;
  std::string text;
};

// A one-shot replying server in another process.
class ReplyPeer {
 public:
  ReplyPeer(const std::string& pipe, bool other_credential, uint8_t type, uint32_t value,
            const std::u16string& text);

  bool ready() const { return ready_; }
  std::string failure() const;

  // The request it answered, once it has ended; empty when it failed or hung.
  std::optional<ObservedRequest> WaitForRequest();

 private:
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// The fields of a "delivered" line, or empty for any other line.
std::optional<DeliveredMessage> ParseDeliveredLine(const std::string& line);

}  // namespace sealpipe::test::e2e

#endif  // SEALPIPE_TESTS_E2E_PEER_H_
