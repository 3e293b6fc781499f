#include "support/second_account.h"

#if !defined(_WIN32)

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sealpipe::test {

std::optional<SecondAccount> EnsureSecondAccount() {
  if (geteuid() != 0) return std::nullopt;
  // Test processes run in parallel and may all get here at once; useradd refuses while another
  // one holds its lock, so the loser looks again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (const passwd* entry = getpwnam(kSecondAccountName)) {
      return SecondAccount{entry->pw_uid, entry->pw_gid};
    }
    const std::string command = std::string(
                                    "useradd --system --no-create-home --home-dir /nonexistent "
                                    "--shell /usr/sbin/nologin ") +
                                kSecondAccountName + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) usleep(100 * 1000);
  }
  return std::nullopt;
}

bool BecomeSecondAccount(const SecondAccount& account, const std::string& home) {
  return setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 && setuid(account.uid) == 0 &&
         geteuid() == account.uid && getegid() == account.gid &&
         setenv("HOME", home.c_str(), 1) == 0 && setenv("XDG_DATA_HOME", home.c_str(), 1) == 0;
}

}  // namespace sealpipe::test

#endif  // !_WIN32
