// Per-user private directories of the Linux backend: where pipes and the sealing key live.
#ifndef SEALPIPE_PLATFORM_POSIX_USER_DIRECTORY_H_
#define SEALPIPE_PLATFORM_POSIX_USER_DIRECTORY_H_

#include <string>

namespace sealpipe::platform::posix {

// Makes `path` usable as a private directory of the current user: creates it with mode 0700
// when missing (its parent must exist), and refuses it (returns false) when it is a symbolic
// link, not a directory, not owned by the effective user, or open to group or others. Never
// changes the mode or owner of a directory that already existed.
bool EnsurePrivateDirectory(const std::string& path) noexcept;

// Where pipe sockets live: $XDG_RUNTIME_DIR/sealpipe when XDG_RUNTIME_DIR names a directory
// owned by the user, otherwise /tmp/sealpipe-UID. Created and checked as above on every call;
// empty when it cannot be made safe.
std::string PipeDirectory() noexcept;

// The sealing key file: $XDG_DATA_HOME/sealpipe/seal.key, by default
// ~/.local/share/sealpipe/seal.key (HOME, or the password database when HOME is unset). The
// sealpipe directory is created and checked as above, missing parents with mode 0700; empty
// when that fails.
std::string KeyFilePath() noexcept;

}  // namespace sealpipe::platform::posix

#endif  // SEALPIPE_PLATFORM_POSIX_USER_DIRECTORY_H_
