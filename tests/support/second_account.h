// A second, real user account for tests that run as root on Linux: another user on the same
// machine, the one a per-user pipe or key must be closed to.
#ifndef SEALPIPE_TESTS_SUPPORT_SECOND_ACCOUNT_H_
#define SEALPIPE_TESTS_SUPPORT_SECOND_ACCOUNT_H_

#if !defined(_WIN32)

#include <sys/types.h>

#include <optional>
#include <string>

namespace sealpipe::test {

constexpr char kSecondAccountName[] = "sealpipe-test2";

struct SecondAccount {
  uid_t uid;
  gid_t gid;
};

// The account, created with useradd (a system account without home or login) when it does not
// exist yet. Needs root; empty when it cannot be had.
std::optional<SecondAccount> EnsureSecondAccount();

// Turns the calling process into the account for good (supplementary groups, group, user), with
// HOME and XDG_DATA_HOME at `home`, which the account must own. Meant for a forked child: it
// cannot be undone. False when any step fails.
bool BecomeSecondAccount(const SecondAccount& account, const std::string& home);

}  // namespace sealpipe::test

#endif  // !_WIN32

#endif  // SEALPIPE_TESTS_SUPPORT_SECOND_ACCOUNT_H_
