// The fault suite's entry: a test run, or, started again by a test, the peer process it kills.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fault/fault_peer.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], sealpipe::test::fault::kFaultPeerFlag) == 0) {
    return sealpipe::test::fault::RunFaultPeer(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
