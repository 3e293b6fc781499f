#include "platform/linux/user_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace sealpipe::platform::posix {
namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr char kDirectoryName[] = "sealpipe";
constexpr char kKeyFileName[] = "seal.key";

// The whole trust decision for a directory we are about to put sockets or a key into. The
// stat must come from lstat or from an fstat of a descriptor opened with O_NOFOLLOW, so that a
// symbolic link shows up as itself rather than as whatever it points to.
bool IsPrivateDirectory(const struct stat& status) noexcept {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Paths from the environment count only when absolute: a relative XDG directory would follow
// the process's working directory, which the freedesktop rules tell us to ignore.
const char* AbsolutePathFromEnvironment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::string ComputePipeDirectoryPath() {
  if (const char* runtime = AbsolutePathFromEnvironment("XDG_RUNTIME_DIR")) {
    // A runtime directory that is a link or belongs to someone else (a stale value inherited
    // through su, say) would put our sockets where another account decides; fall back instead.
    struct stat status;
    if (lstat(runtime, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid()) {
      return std::string(runtime) + "/" + kDirectoryName;
    }
  }
  return "/tmp/" + std::string(kDirectoryName) + "-" + std::to_string(geteuid());
}

// The path depends only on the environment at first use; the directory itself is checked on
// every call because it can be removed (tmp cleaners, logout) while the process runs. The
// string is leaked so that detached threads still running at exit never see it destroyed.
// Throws std::bad_alloc on failure; the next call then tries again.
const std::string& CachedPipeDirectoryPath() {
  static const std::string* const path = new std::string(ComputePipeDirectoryPath());
  return *path;
}

std::string UserHomeDirectory() {
  if (const char* home = AbsolutePathFromEnvironment("HOME")) {
    return home;
  }
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int result = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return std::string();
    }
    return found->pw_dir;
  }
}

std::string DataHomeDirectory() {
  if (const char* data_home = AbsolutePathFromEnvironment("XDG_DATA_HOME")) {
    return data_home;
  }
  const std::string home = UserHomeDirectory();
  return home.empty() ? std::string() : home + "/.local/share";
}

// mkdir -p with mode 0700 for whatever is missing. Existing components are left exactly as
// they are; a component that is not a directory makes the final check fail, not this loop.
bool CreateMissingDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' &&
        mkdir(prefix.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

}  // namespace

bool EnsurePrivateDirectory(const std::string& path) noexcept {
  if (path.empty()) {
    return false;
  }
  bool created = mkdir(path.c_str(), kPrivateDirectoryMode) == 0;
  if (!created && errno != EEXIST) {
    return false;
  }
  // Judge the directory through a descriptor: the checks and any repair then apply to one
  // object, even if the path is swapped for a link between mkdir and here.
  const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  struct stat status;
  bool usable = fstat(descriptor, &status) == 0;
  if (usable && created && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
      (status.st_mode & 07777) != kPrivateDirectoryMode) {
    // A umask that strips owner bits would leave our own new directory unusable; we made it a
    // moment ago, so setting its mode does not override anyone's choice.
    usable = fchmod(descriptor, kPrivateDirectoryMode) == 0 && fstat(descriptor, &status) == 0;
  }
  close(descriptor);
  return usable && IsPrivateDirectory(status);
}

std::string PipeDirectory() noexcept {
  try {
    const std::string& path = CachedPipeDirectoryPath();
    // One lstat is the common case: this runs on every pipe open.
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) {
      return IsPrivateDirectory(status) ? path : std::string();
    }
    if (errno != ENOENT) {
      return std::string();
    }
    return EnsurePrivateDirectory(path) ? path : std::string();
  } catch (...) {
    return std::string();
  }
}

std::string KeyFilePath() noexcept {
  try {
    const std::string data_home = DataHomeDirectory();
    if (data_home.empty() || !CreateMissingDirectories(data_home)) {
      return std::string();
    }
    const std::string directory = data_home + "/" + kDirectoryName;
    if (!EnsurePrivateDirectory(directory)) {
      return std::string();
    }
    return directory + "/" + kKeyFileName;
  } catch (...) {
    return std::string();
  }
}

}  // namespace sealpipe::platform::posix
