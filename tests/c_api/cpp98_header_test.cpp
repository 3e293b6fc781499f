// The public C header compiled as C++98, as an older C++ host includes it; linked and run
// only to show that its names resolve.
#include <cstdio>
#include <cstring>

#include "sealpipe.h"

int main() {
  sealpipe_options options;
  std::memset(&options, 0, sizeof(options));
  options.size = sizeof(options);
  const uint32_t result = sealpipe_request("not-a-pipe", 1, 1, "", 0, &options, NULL, NULL);
  const bool ok = result == SEALPIPE_E_BAD_NAME &&
                  std::strcmp(sealpipe_error_name(result), "SEALPIPE_E_BAD_NAME") == 0;
  std::printf("C++98: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
