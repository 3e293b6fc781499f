#include "platform/linux/user_directory.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/unique_fd.h"

namespace sealpipe::platform::linux_backend {
namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr char kDirectoryName[] = "sealpipe";
constexpr char kKeyFileName[] = "seal.key";

bool OwnerHasFullAccess(const struct stat& status) noexcept {
  return (status.st_mode & S_IRWXU) == S_IRWXU;
}

// A directory we may put sockets or a key into, as it stands, without any repair.
bool IsUsablePrivateDirectory(const struct stat& status) noexcept {
  return S_ISDIR(status.st_mode) && IsOwnedAndClosedToOthers(status) && OwnerHasFullAccess(status);
}

// Sets the mode of the directory open at `directory` (an O_PATH descriptor) to 0700. fchmod
// refuses O_PATH descriptors, and a descriptor with read access cannot be had to a directory
// whose mode is 0 without root's bypass; the /proc link reaches the very inode the descriptor
// holds, so a path swapped meanwhile is never what gets changed.
bool RestorePrivateMode(int directory) noexcept {
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  return chmod(link.c_str(), kPrivateDirectoryMode) == 0;
}

// Judges the directory behind `directory` (opened with O_PATH | O_NOFOLLOW) and gives one of
// ours that is closed to others back its owner's access. Nobody else can reach such a
// directory, so the repair widens nothing; a directory that is open to others was made so on
// purpose or by someone else, and is refused as it is.
DirectoryRefusal JudgeAndRepair(int directory) noexcept {
  struct stat status;
  if (fstat(directory, &status) != 0) return DirectoryRefusal::kUnreachable;
  if (!S_ISDIR(status.st_mode)) return DirectoryRefusal::kNotADirectory;
  if (status.st_uid != geteuid()) return DirectoryRefusal::kNotOwned;
  if (!IsOwnedAndClosedToOthers(status)) return DirectoryRefusal::kOpenToOthers;
  if (OwnerHasFullAccess(status)) return DirectoryRefusal::kNone;
  if (!RestorePrivateMode(directory) || fstat(directory, &status) != 0 ||
      !IsUsablePrivateDirectory(status)) {
    return DirectoryRefusal::kRepairFailed;
  }
  return DirectoryRefusal::kNone;
}

DirectoryRefusal OpenAndJudge(const std::string& path) noexcept {
  // O_PATH needs no permission on the directory itself, only search access to its parent.
  const UniqueFd directory(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    return errno == ENOTDIR || errno == ELOOP ? DirectoryRefusal::kNotADirectory
                                              : DirectoryRefusal::kUnreachable;
  }
  return JudgeAndRepair(directory.get());
}

// Paths from the environment count only when absolute: a relative XDG directory would follow
// the process's working directory, which the freedesktop rules tell us to ignore.
const char* AbsolutePathFromEnvironment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

// A runtime directory is trusted only as the freedesktop rules describe it: ours, mode 0700.
// Anything wider lets another account rename entries inside it, our sealpipe directory
// included (renameat2 with RENAME_EXCHANGE swaps it for one of theirs between our check and
// our connect).
bool IsTrustedRuntimeDirectory(const std::string& path) noexcept {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && IsUsablePrivateDirectory(status) &&
         (status.st_mode & 0777) == kPrivateDirectoryMode;
}

// The directory holding the fallback pipe directory: whoever may write to it may rename our
// pipe directory away or swap it for another, so it must be ours (or root's) and writable by
// nobody else. Followed if it is a link: what matters is the directory the path reaches.
bool IsTrustedStateHome(const std::string& path) noexcept {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         (status.st_uid == geteuid() || status.st_uid == 0) &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

// $NAME when absolute, otherwise HOME + `fallback`; empty without a home.
std::string XdgDirectory(const char* name, const char* fallback) {
  if (const char* directory = AbsolutePathFromEnvironment(name)) {
    return directory;
  }
  const std::string home = UserHomeDirectory();
  return home.empty() ? std::string() : home + fallback;
}

// mkdir -p with mode 0700 for whatever is missing, under any umask. A component we create, or
// one of ours that an earlier run left closed even to us, gets mode 0700 before we descend into
// it; any other existing component is left exactly as it is. A component that is not a
// directory makes the final check fail, not this loop.
bool CreateMissingDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/') {
      if (mkdir(prefix.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
        return false;
      }
      struct stat status;
      if (lstat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
          IsOwnedAndClosedToOthers(status) && !OwnerHasFullAccess(status)) {
        OpenAndJudge(prefix);
      }
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

// Where the pipe directory is, decided once per process from the environment.
struct PipeDirectoryChoice {
  std::string path;
  // The runtime directory it lies in, checked again on every call; empty for the fallback.
  std::string runtime_directory;
  // The fallback's parent, created when missing; empty for the runtime directory.
  std::string state_home;
};

PipeDirectoryChoice ChoosePipeDirectory() {
  PipeDirectoryChoice choice;
  if (const char* runtime = AbsolutePathFromEnvironment("XDG_RUNTIME_DIR")) {
    // A runtime directory that is a link, another account's (a stale value inherited through
    // su, say) or open to others would put our sockets where another account decides.
    if (IsTrustedRuntimeDirectory(runtime)) {
      choice.runtime_directory = runtime;
      choice.path = choice.runtime_directory + "/" + kDirectoryName;
      return choice;
    }
  }
  choice.state_home = XdgDirectory("XDG_STATE_HOME", "/.local/state");
  if (!choice.state_home.empty()) {
    choice.path = choice.state_home + "/" + kDirectoryName;
  }
  return choice;
}

// The choice, made once by the first call. Not a function-local static: the choice takes
// system calls, and a fork() in another thread meanwhile would leave the child waiting for good
// on the initialisation guard of a thread it does not have. This lock is held across a fork
// instead (backend_lifecycle.h). Constant-initialised, so it is there before any fork, and
// never destroyed, so that detached threads still running at exit never see the choice go.
struct PipeDirectoryCache {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<const PipeDirectoryChoice*> choice{nullptr};
};
static_assert(std::is_trivially_destructible_v<PipeDirectoryCache>);
PipeDirectoryCache pipe_directory_cache;

// Throws std::bad_alloc on failure; the next call then tries again.
const PipeDirectoryChoice& CachedPipeDirectoryChoice() {
  PipeDirectoryCache& cache = pipe_directory_cache;
  if (const PipeDirectoryChoice* choice = cache.choice.load(std::memory_order_acquire)) {
    return *choice;
  }
  pthread_mutex_lock(&cache.lock);
  try {
    const PipeDirectoryChoice* choice = cache.choice.load(std::memory_order_relaxed);
    if (choice == nullptr) {
      choice = new PipeDirectoryChoice(ChoosePipeDirectory());
      cache.choice.store(choice, std::memory_order_release);
    }
    pthread_mutex_unlock(&cache.lock);
    return *choice;
  } catch (...) {
    pthread_mutex_unlock(&cache.lock);
    throw;
  }
}

}  // namespace

void LockPipeDirectoryBeforeFork() noexcept { pthread_mutex_lock(&pipe_directory_cache.lock); }

void UnlockPipeDirectoryAfterFork() noexcept { pthread_mutex_unlock(&pipe_directory_cache.lock); }

bool IsOwnedAndClosedToOthers(const struct stat& status) noexcept {
  return status.st_uid == geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

const char* DescribeRefusal(DirectoryRefusal refusal) noexcept {
  switch (refusal) {
    case DirectoryRefusal::kNone:
      return "accepted";
    case DirectoryRefusal::kUnreachable:
      return "it or its parent cannot be created or examined";
    case DirectoryRefusal::kNotADirectory:
      return "not a directory (a link, a file or another kind of node)";
    case DirectoryRefusal::kNotOwned:
      return "owned by another account";
    case DirectoryRefusal::kOpenToOthers:
      return "group or others have permissions on it";
    case DirectoryRefusal::kRepairFailed:
      return "its mode could not be set to 0700";
  }
  return "unknown";
}

DirectoryRefusal PreparePrivateDirectory(const std::string& path) noexcept {
  if (path.empty()) {
    return DirectoryRefusal::kUnreachable;
  }
  // Whatever the umask left of 0700 on a directory made here is repaired like one left by an
  // earlier run: we own it and nobody else has any access to it.
  if (mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
    return DirectoryRefusal::kUnreachable;
  }
  return OpenAndJudge(path);
}

bool EnsurePrivateDirectory(const std::string& path) noexcept {
  return PreparePrivateDirectory(path) == DirectoryRefusal::kNone;
}

namespace {

// When a client last found the pipe directory trusted, in steady-clock ticks; 0: not lately.
std::atomic<std::chrono::steady_clock::rep> client_trust_checked{0};
constexpr std::chrono::seconds kClientTrustPeriod{1};

}  // namespace

std::string ClientPipeDirectory() noexcept {
  try {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto checked = client_trust_checked.load(std::memory_order_acquire);
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kClientTrustPeriod).count();
    if (checked != 0 && now - checked < period) {
      const PipeDirectoryChoice& choice = CachedPipeDirectoryChoice();
      if (!choice.path.empty()) return choice.path;
    }
    std::string directory = PipeDirectory();
    client_trust_checked.store(directory.empty() ? 0 : now, std::memory_order_release);
    return directory;
  } catch (...) {
    return std::string();
  }
}

void DistrustClientPipeDirectory() noexcept {
  client_trust_checked.store(0, std::memory_order_release);
}

std::string PipeDirectory() noexcept {
  try {
    const PipeDirectoryChoice& choice = CachedPipeDirectoryChoice();
    if (choice.path.empty()) {
      return std::string();
    }
    // Two stat calls are the common case: this runs on every pipe open. The parent is checked
    // each time too, since opening it up later is as bad as finding it open.
    if (!choice.runtime_directory.empty() && !IsTrustedRuntimeDirectory(choice.runtime_directory)) {
      return std::string();
    }
    const bool fallback = !choice.state_home.empty();
    struct stat status;
    if ((!fallback || IsTrustedStateHome(choice.state_home)) &&
        lstat(choice.path.c_str(), &status) == 0 && IsUsablePrivateDirectory(status)) {
      return choice.path;
    }
    // Missing, or left unusable: create or repair the state home on the way (only what is
    // ours and closed to others is repaired), then judge it again.
    if (fallback &&
        (!CreateMissingDirectories(choice.state_home) || !IsTrustedStateHome(choice.state_home))) {
      return std::string();
    }
    return EnsurePrivateDirectory(choice.path) ? choice.path : std::string();
  } catch (...) {
    return std::string();
  }
}

std::string KeyFilePath() noexcept {
  try {
    const std::string data_home = XdgDirectory("XDG_DATA_HOME", "/.local/share");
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

}  // namespace sealpipe::platform::linux_backend
