// The end-to-end suite's entry: a test run, or, started again by a test, the peer process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/peer.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], sealpipe::test::e2e::kPeerFlag) == 0) {
    return sealpipe::test::e2e::RunPeer(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
