// Per-user private directories of the Linux backend: where pipes and the sealing key live.
#ifndef SEALPIPE_PLATFORM_LINUX_USER_DIRECTORY_H_
#define SEALPIPE_PLATFORM_LINUX_USER_DIRECTORY_H_

#include <sys/stat.h>

#include <string>

namespace sealpipe::platform::linux_backend {

// The one trust rule for everything the backend keeps secrets in or accepts connections
// through: owned by the effective user, with no permission bit for group or others. `status`
// must come from lstat, or from fstat of a descriptor opened with O_NOFOLLOW, so that a link is
// judged as itself. Callers add what the kind of object needs (a directory, a regular file).
bool IsOwnedAndClosedToOthers(const struct stat& status) noexcept;

// Why a path was not accepted as a private directory.
enum class DirectoryRefusal {
  kNone,           // accepted: a directory of ours, mode 0700 (after any repair)
  kUnreachable,    // it, or its parent, cannot be created or looked at (errno tells why)
  kNotADirectory,  // a link, a file, a socket...
  kNotOwned,       // belongs to another account
  kOpenToOthers,   // group or others have some permission: someone chose to share it
  kRepairFailed,   // ours and closed to others, but its mode could not be set to 0700
};

// A short English reason for `refusal`, for diagnostics and test output.
const char* DescribeRefusal(DirectoryRefusal refusal) noexcept;

// Makes `path` usable as a private directory of the current user, under any umask: creates it
// with mode 0700 when missing (its parent must exist). An existing directory of ours that is
// closed to others but lacks some owner permission (as a run under umask 0777 leaves it) gets
// mode 0700; every other unacceptable path is refused and left exactly as it is.
DirectoryRefusal PreparePrivateDirectory(const std::string& path) noexcept;
bool EnsurePrivateDirectory(const std::string& path) noexcept;

// Where pipe sockets live: $XDG_RUNTIME_DIR/sealpipe when XDG_RUNTIME_DIR names a directory
// owned by the user with mode 0700; otherwise $XDG_STATE_HOME/sealpipe, by default
// ~/.local/state/sealpipe, whose parent must be ours (or root's) and writable by nobody else.
// Never a shared place such as /tmp, where another account could create the directory first.
// The choice is made once per process; the directory and its parent are checked on every call,
// and created as above when missing. Empty when it cannot be made safe.
std::string PipeDirectory() noexcept;

// PipeDirectory for a client that opens a pipe: the checks are made again only once a second,
// or after DistrustClientPipeDirectory (an open that failed), since every open would otherwise
// pay for them. A client still checks the server's account on every connection (SO_PEERCRED).
std::string ClientPipeDirectory() noexcept;
void DistrustClientPipeDirectory() noexcept;

// The sealing key file: $XDG_DATA_HOME/sealpipe/seal.key, by default
// ~/.local/share/sealpipe/seal.key (HOME, or the password database when HOME is unset). The
// sealpipe directory is prepared as above, missing parents with mode 0700; empty when that
// fails.
std::string KeyFilePath() noexcept;

}  // namespace sealpipe::platform::linux_backend

#endif  // SEALPIPE_PLATFORM_LINUX_USER_DIRECTORY_H_
