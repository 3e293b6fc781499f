// The process a fault test kills: this test program started again in a peer mode.
//
//   write-part PIPE      opens PIPE, writes the first half of a message packed by the codec,
//                        prints "wrote N" and idles until it is killed
//   write-endless PIPE   opens PIPE, writes fixed fields that declare almost 4 GiB and then
//                        keeps writing, 16 KiB at a time; prints "wrote N" after the first
//                        piece and goes on until it is killed or the pipe breaks
//   serve-silent PIPE    creates one instance of PIPE straight on the platform layer, prints
//                        "ready", accepts one client, reads its framed request, prints "read N"
//                        and idles until it is killed, never replying
//   serve-half PIPE      the same, but writes the first half of a reply before "read N"
//
//   serve-counting PIPE N  starts the library's own server on PIPE (on Linux first lowering its
//                        descriptor limit to N; 0 keeps it), prints "ready", and prints
//                        "delivered TYPE VALUE LENGTH" for every message the callback gets
//   hold-idle PIPE N     opens up to N connections to PIPE and writes nothing on them; prints
//                        "holding M" with how many it got, and idles until it is killed
//
// Every line is flushed as it is printed. A peer that fails prints "error WHAT CODE" and exits
// with 1; one that idles longer than any test waits exits with 3.
#ifndef SEALPIPE_TESTS_FAULT_FAULT_PEER_H_
#define SEALPIPE_TESTS_FAULT_FAULT_PEER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sealpipe::test::fault {

// argv[1] of a peer process; main hands the arguments after it to RunFaultPeer.
constexpr char kFaultPeerFlag[] = "--sealpipe-fault-peer";

int RunFaultPeer(const std::vector<std::string>& arguments);

// What the write peers' messages say, so that a test can tell them apart from its own.
constexpr uint8_t kPeerMessageType = 7;
constexpr uint32_t kPeerMessageValue = 42;

}  // namespace sealpipe::test::fault

#endif  // SEALPIPE_TESTS_FAULT_FAULT_PEER_H_
