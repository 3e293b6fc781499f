// Files and directories as the Linux tests prepare and inspect them: made with exact modes
// whatever the umask, and read back through lstat, so that a link is seen as the link and
// never as what it points to.
#ifndef SEALPIPE_TESTS_SUPPORT_FILE_STATE_H_
#define SEALPIPE_TESTS_SUPPORT_FILE_STATE_H_

#if !defined(_WIN32)

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sealpipe::test {

// lstat's view of a path, and a regular file's content: enough to show that a refused key or
// directory was left exactly as it was.
struct PathState {
  bool exists = false;
  mode_t type = 0;         // the S_IFMT bits
  mode_t permissions = 0;  // the 07777 bits
  uid_t owner = 0;
  off_t size = 0;
  std::vector<uint8_t> content;  // empty unless a regular file

  bool operator==(const PathState& other) const;
};

PathState StateOf(const std::string& path);

// The permission bits (07777) of `path` itself; 0 when it does not exist.
mode_t ModeOf(const std::string& path);

// A regular file's bytes; empty for anything else, and never through a link.
std::vector<uint8_t> ReadFileBytes(const std::string& path);

// The names in `directory`, sorted; empty when it cannot be listed.
std::vector<std::string> EntriesOf(const std::string& directory);

// Creates a file (which must not exist yet) with `content` and exactly `mode`.
bool WriteFileWithMode(const std::string& path, const std::vector<uint8_t>& content, mode_t mode);

// Creates a directory (which must not exist yet) with exactly `mode`.
bool MakeDirectoryWithMode(const std::string& path, mode_t mode);

}  // namespace sealpipe::test

#endif  // !_WIN32

#endif  // SEALPIPE_TESTS_SUPPORT_FILE_STATE_H_
