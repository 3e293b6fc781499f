// The end-to-end suite's entry: a test run, or, started again by a test, the peer process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/peer.h"
#include "support/isolated_user_directories.h"

int main(int argc, char** argv) {
  // A peer inherits the directories of the test that started it.
  if (argc >= 2 && std::strcmp(argv[1], sealpipe::test::e2e::kPeerFlag) == 0) {
    return sealpipe::test::e2e::RunPeer(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  // Private per-user directories for the whole run, set before anything opens a pipe or seals:
  // the suite's servers, the fixed "\\.\pipe\SyncFilePipe" among them, then never meet a
  // product or another run on this machine.
  const sealpipe::test::IsolatedUserDirectories directories;
  if (!directories.ok()) {
    std::fprintf(stderr, "cannot isolate the per-user directories: %s\n",
                 directories.error().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
