/*
 * Takes snapshots of paths and creates files and directories through direct POSIX calls. StateOf
 * joins what lstat reports with the bytes ReadFileBytes returns, and the equality operator
 * compares two such snapshots, typically one from before an action and one from after. No state is
 * kept between calls.
 */
#include "support/file_state.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace sealpipe::test {

// Times and inode are not compared, so a file replaced by an identical copy counts as unchanged.
bool PathState::operator==(const PathState& other) const {
  return exists == other.exists && type == other.type && permissions == other.permissions &&
         owner == other.owner && size == other.size && content == other.content;
}

PathState StateOf(const std::string& path) {
  PathState state;
  struct stat status;
  // If lstat fails the defaults stay, so two missing paths compare equal.
  if (lstat(path.c_str(), &status) == 0) {
    state.exists = true;
    state.type = status.st_mode & S_IFMT;
    // For example, st_mode 0100600 splits into type 0100000 and permissions 0600.
    state.permissions = status.st_mode & 07777;
    state.owner = status.st_uid;
    state.size = status.st_size;
    state.content = ReadFileBytes(path);
  }
  return state;
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> content;
  // Non-blocking, so that a planted FIFO or socket cannot hold the test up.
  const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return content;
  struct stat status;
  // Checked on the open descriptor, so the type belongs to the file actually read, even if the
  // name changes meanwhile.
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
    uint8_t chunk[256];
    for (ssize_t count; (count = read(file, chunk, sizeof(chunk))) > 0;) {
      content.insert(content.end(), chunk, chunk + count);
    }
  }
  close(file);
  return content;
}

std::vector<std::string> EntriesOf(const std::string& directory) {
  std::vector<std::string> entries;
  std::error_code error;
  // With the error_code overload, a directory that cannot be opened gives an empty loop instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool WriteFileWithMode(const std::string& path, const std::vector<uint8_t>& content, mode_t mode) {
  // O_EXCL refuses any existing name, a link included.
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) return false;
  bool ok = content.empty() ||
            write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // fchmod, not the mode of open: the umask does not apply to it.
  ok = fchmod(file, mode) == 0 && ok;
  // close stands first so that it runs even after a failed write.
  return close(file) == 0 && ok;
}

bool MakeDirectoryWithMode(const std::string& path, mode_t mode) {
  // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), hence the separate chmod.
  return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
}

}  // namespace sealpipe::test

#endif  // !_WIN32
