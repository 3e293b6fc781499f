// Sealing for the current user: libsodium's crypto_secretbox (XSalsa20-Poly1305) under a
// 32-byte key that only this account can read. A blob is the 24-byte nonce followed by the
// 16-byte MAC and the ciphertext, so any change to any byte makes it fail to open.
//
// Longer than the backend's other files on purpose: the key file, the cached key versions that
// follow it, the nonces and their fork handlers share one set of invariants (a published key
// is never changed or freed, no lock is held across a fork), which are checked most easily when
// they stand together.
#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/linux/backend_lifecycle.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/user_directory.h"
#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

using linux_backend::UniqueFd;

constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacSize = crypto_secretbox_MACBYTES;
static_assert(kKeySize == 32 && kNonceSize == 24 && kMacSize == 16,
              "the blob layout and the key file size are fixed");

constexpr int kKeyLoadAttempts = 3;

// How often a process that only seals looks at the key file: a key made again by another
// process is followed within this time, for one lstat per interval however many seals it makes.
constexpr std::chrono::steady_clock::duration kKeyFileCheckInterval = std::chrono::seconds(1);

// What the key file was when a key was read from it (or when it was refused): a replaced,
// rewritten or truncated file differs in one of these.
struct KeyFileIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  time_t modified_seconds = 0;
  long modified_nanoseconds = 0;
  off_t size = 0;

  static KeyFileIdentity Of(const struct stat& status) noexcept {
    KeyFileIdentity identity;
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.modified_seconds = status.st_mtim.tv_sec;
    identity.modified_nanoseconds = status.st_mtim.tv_nsec;
    identity.size = status.st_size;
    return identity;
  }

  bool operator==(const KeyFileIdentity& other) const noexcept {
    return present == other.present && device == other.device && inode == other.inode &&
           modified_seconds == other.modified_seconds &&
           modified_nanoseconds == other.modified_nanoseconds && size == other.size;
  }
  bool operator!=(const KeyFileIdentity& other) const noexcept { return !(*this == other); }
};

// One key as loaded, never changed once published. A reload publishes a new version; the old
// one stays allocated, because other threads may be sealing or opening with it at that moment
// and nothing tells when they are done. Versions are made only when the account's own key file
// changes, so they stay few.
struct KeyVersion {
  unsigned char bytes[kKeySize] = {};
  KeyFileIdentity identity;
  std::string path;
  // The version this one replaced, kept reachable for as long as the process runs.
  const KeyVersion* replaced = nullptr;
  // 1 for the first key, one more for each version after it (SealingKeyGeneration).
  uint64_t generation = 1;
};

struct SealingKey {
  // Serialises loads and reloads; never held while sealing or opening.
  std::mutex load_mutex;
  // Null until the first load; then the newest version, published with release order.
  std::atomic<const KeyVersion*> current{nullptr};
  // The file as it was at the last reload that found nothing usable, so that a key file left
  // refused (or missing where no key can be made) is not read again for every blob that fails.
  // Guarded by load_mutex.
  std::optional<KeyFileIdentity> last_refused;
  // When sealing next compares the key file with the current version, in steady-clock ticks.
  // The thread that moves it on is the one that looks; the others seal on meanwhile.
  std::atomic<std::chrono::steady_clock::rep> next_file_check{0};
};

// Leaked on purpose: detached server threads may still seal while the process exits, after
// static destructors have run. The first call may throw std::bad_alloc; the next one retries.
SealingKey& ProcessKey() {
  static SealingKey* const key = new SealingKey();
  return *key;
}

KeyFileIdentity IdentityAt(const std::string& path) noexcept {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? KeyFileIdentity::Of(status) : KeyFileIdentity();
}

// Nonces without a system call per seal.
//
// secretbox (XSalsa20-Poly1305) asks only that a nonce never repeat under one key; it need not
// be secret or unpredictable, since the Poly1305 key is itself derived from key and nonce. A
// nonce here is a 16-byte prefix drawn at random once per process, followed by a 64-bit
// counter. Within a process the counter alone keeps nonces apart (2^64 seals would take
// centuries). Processes sealing under the same key (every process of the account) can only
// collide when two of them drew the same prefix: for P processes over the key's life that is
// at most P^2 / 2^129, under 2^-65 even for four billion processes. Drawing all 24 bytes at
// random for every seal bounds a collision among Q seals by Q^2 / 2^193, which is just as
// negligible; what the prefix saves is the getrandom() call each of those draws made. The
// counter does reveal which blobs one process sealed and in what order, which tells nothing to
// the only parties that can see the blobs: the processes of the same account.
//
// A forked child starts with a copy of the prefix and the counter, and would seal the parent's
// next nonces. So a fork marks the prefix stale in the child, and the child's first seal draws
// a new one. The draw is left to that seal: in the child of a threaded process a fork handler
// may only make async-signal-safe calls, which randombytes_buf is not promised to be, and most
// children exec without ever sealing. Only fork() runs the handler: a child made by a bare
// clone() that seals without exec would repeat nonces; nothing in this library does that.
constexpr size_t kNoncePrefixSize = 16;
constexpr size_t kNonceCounterSize = kNonceSize - kNoncePrefixSize;
static_assert(kNonceCounterSize == sizeof(uint64_t), "the counter fills the rest of the nonce");

struct NonceSource {
  // Held across fork() by the fork handlers, so that a child never inherits it locked by a
  // thread it does not have.
  pthread_mutex_t draw_lock = PTHREAD_MUTEX_INITIALIZER;
  // Set, with release order, once `prefix` holds this process's draw; cleared only in a child
  // right after fork(), while the child still has a single thread.
  std::atomic<bool> ready{false};
  unsigned char prefix[kNoncePrefixSize] = {};
  std::atomic<uint64_t> counter{0};
};

// Initialised at compile time and never destroyed: fork handlers may use it before any seal,
// and detached threads may still seal during exit.
static_assert(std::is_trivially_destructible_v<NonceSource>);
NonceSource& ProcessNonces() noexcept {
  static NonceSource source;
  return source;
}

// Whether forked children are sure to draw a prefix of their own: the backend's fork hooks
// (backend_lifecycle.h) mark it stale in every child once they are registered.
bool ForkRenewsNonces() noexcept { return linux_backend::ForkHandlersRegistered(); }

void DrawNoncePrefix(NonceSource& source) noexcept {
  pthread_mutex_lock(&source.draw_lock);
  if (!source.ready.load(std::memory_order_relaxed)) {
    randombytes_buf(source.prefix, sizeof(source.prefix));
    source.ready.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&source.draw_lock);
}

void NextNonce(unsigned char* nonce) noexcept {
  if (!ForkRenewsNonces()) {
    // Without the fork handler a child could repeat its parent's nonces.
    randombytes_buf(nonce, kNonceSize);
    return;
  }
  NonceSource& source = ProcessNonces();
  if (!source.ready.load(std::memory_order_acquire)) {
    DrawNoncePrefix(source);
  }
  const uint64_t count = source.counter.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(nonce, source.prefix, kNoncePrefixSize);
  for (size_t index = 0; index < kNonceCounterSize; ++index) {
    nonce[kNoncePrefixSize + index] = static_cast<unsigned char>(count >> (8 * index));
  }
}

// Moves exactly `size` bytes through read() or write(), retrying after signals; false on an
// error or an early end of file.
template <typename Transfer, typename Byte>
bool TransferExactly(Transfer transfer, int descriptor, Byte* bytes, size_t size) noexcept {
  size_t done = 0;
  while (done < size) {
    const ssize_t count = transfer(descriptor, bytes + done, size - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    done += static_cast<size_t>(count);
  }
  return true;
}

bool ReadExactly(int descriptor, unsigned char* buffer, size_t size) noexcept {
  return TransferExactly(read, descriptor, buffer, size);
}

bool WriteExactly(int descriptor, const unsigned char* data, size_t size) noexcept {
  return TransferExactly(write, descriptor, data, size);
}

// kMissing: no key file yet. kLostRace: another process published its key first; read that one.
enum class KeyFileResult { kLoaded, kMissing, kLostRace, kRefused };

// A key file we may take a key from: ours, closed to others, a regular file of exactly one key.
bool IsAcceptableKeyFile(const struct stat& status) noexcept {
  return S_ISREG(status.st_mode) && linux_backend::IsOwnedAndClosedToOthers(status) &&
         status.st_size == static_cast<off_t>(kKeySize);
}

// Reads the key from an existing file into `key`, refusing anything another account could have
// planted or read. O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO planted in the key's place
// from blocking us until some writer shows up (it has no effect on a regular file). `identity`
// is what the file was when it was read, refused or not.
KeyFileResult ReadKeyFile(const std::string& path, unsigned char* key,
                          KeyFileIdentity& identity) noexcept {
  identity = KeyFileIdentity();
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) {
      return KeyFileResult::kMissing;
    }
    identity = IdentityAt(path);
    return KeyFileResult::kRefused;
  }
  struct stat status;
  if (fstat(file.get(), &status) != 0) {
    return KeyFileResult::kRefused;
  }
  identity = KeyFileIdentity::Of(status);
  if (!IsAcceptableKeyFile(status)) {
    return KeyFileResult::kRefused;
  }
  // One byte more than a key, so that a file grown since fstat is refused as well.
  unsigned char buffer[kKeySize + 1];
  bool exact = ReadExactly(file.get(), buffer, kKeySize);
  if (exact) {
    ssize_t extra;
    do {
      extra = read(file.get(), buffer + kKeySize, 1);
    } while (extra < 0 && errno == EINTR);
    exact = extra == 0;
  }
  if (exact) {
    std::copy(buffer, buffer + kKeySize, key);
  }
  sodium_memzero(buffer, sizeof(buffer));
  return exact ? KeyFileResult::kLoaded : KeyFileResult::kRefused;
}

// Makes a new key and publishes it at `path` in one step: a reader never sees a partly written
// key, and of several processes creating the key at once exactly one link() wins. Returns
// kLoaded with the key in `key` when ours won, kLostRace when another key got there first,
// kRefused on any other failure.
KeyFileResult CreateKeyFile(const std::string& path, unsigned char* key,
                            KeyFileIdentity& identity) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    return KeyFileResult::kRefused;
  }
  const std::string directory = path.substr(0, slash);
  // Random, so that processes racing here (and files left by a crash) never collide.
  unsigned char tag[8];
  randombytes_buf(tag, sizeof(tag));
  char tag_hex[sizeof(tag) * 2 + 1];
  sodium_bin2hex(tag_hex, sizeof(tag_hex), tag, sizeof(tag));
  const std::string temporary = path + ".new-" + tag_hex;

  unsigned char fresh_key[kKeySize];
  crypto_secretbox_keygen(fresh_key);
  bool written = false;
  struct stat status;
  {
    const UniqueFd file(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
      sodium_memzero(fresh_key, sizeof(fresh_key));
      return KeyFileResult::kRefused;
    }
    // The umask may have narrowed the mode to one the owner cannot read back. The identity is
    // taken after the last write: link() changes neither inode nor modification time.
    written = fchmod(file.get(), 0600) == 0 && WriteExactly(file.get(), fresh_key, kKeySize) &&
              fsync(file.get()) == 0 && fstat(file.get(), &status) == 0;
  }
  KeyFileResult result = KeyFileResult::kRefused;
  if (written) {
    if (link(temporary.c_str(), path.c_str()) == 0) {
      std::copy(fresh_key, fresh_key + kKeySize, key);
      identity = KeyFileIdentity::Of(status);
      result = KeyFileResult::kLoaded;
      // Make the new name durable too, or a crash could lose a key that sealed blobs already
      // depend on.
      const UniqueFd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (parent.valid()) {
        fsync(parent.get());
      }
    } else if (errno == EEXIST) {
      result = KeyFileResult::kLostRace;
    }
  }
  unlink(temporary.c_str());
  sodium_memzero(fresh_key, sizeof(fresh_key));
  return result;
}

// Reads the key file, or creates it when missing. On failure `version.identity` is what was
// found in the key's place, so that the same refused file is not read again and again.
bool LoadKey(KeyVersion& version) {
  version.path = linux_backend::KeyFilePath();
  if (version.path.empty()) {
    return false;
  }
  // A key removed between a lost race and our read sends us round once more; a bounded number
  // of rounds keeps a hostile directory from holding us here.
  for (int attempt = 0; attempt < kKeyLoadAttempts; ++attempt) {
    const KeyFileResult existing = ReadKeyFile(version.path, version.bytes, version.identity);
    if (existing != KeyFileResult::kMissing) {
      return existing == KeyFileResult::kLoaded;
    }
    const KeyFileResult created = CreateKeyFile(version.path, version.bytes, version.identity);
    if (created != KeyFileResult::kLostRace) {
      return created == KeyFileResult::kLoaded;
    }
  }
  return false;
}

// Loads a key into a new version and publishes it: the first load creates the key file when
// it is missing, a reload only reads what is there. The caller holds load_mutex. Null when no
// usable key could be had; the previously published version, if any, stays current.
const KeyVersion* PublishNewVersion(SealingKey& key, bool reload) {
  if (sodium_init() < 0) {
    return nullptr;
  }
  std::unique_ptr<KeyVersion> version = std::make_unique<KeyVersion>();
  bool loaded = false;
  if (reload) {
    version->path = key.current.load(std::memory_order_relaxed)->path;
    loaded =
        ReadKeyFile(version->path, version->bytes, version->identity) == KeyFileResult::kLoaded;
  } else {
    loaded = LoadKey(*version);
  }
  if (!loaded) {
    key.last_refused = version->identity;
    sodium_memzero(version->bytes, sizeof(version->bytes));
    return nullptr;
  }
  key.last_refused.reset();
  // Best effort: keep the key out of swap. Failing (RLIMIT_MEMLOCK) is no reason to refuse.
  sodium_mlock(version->bytes, kKeySize);
  version->replaced = key.current.load(std::memory_order_relaxed);
  if (version->replaced != nullptr) {
    version->generation = version->replaced->generation + 1;
  }
  // The file was just read: sealing need not look at it again for a while.
  key.next_file_check.store(
      (std::chrono::steady_clock::now() + kKeyFileCheckInterval).time_since_epoch().count(),
      std::memory_order_relaxed);
  const KeyVersion* published = version.release();
  key.current.store(published, std::memory_order_release);
  return published;
}

// The key, loaded on first use and then kept until the key file changes (see NewerUserKey and
// FollowKeyFile). A failed first load leaves nothing behind and is tried again on the next
// call. Null on failure.
const KeyVersion* CurrentUserKey() {
  SealingKey& key = ProcessKey();
  if (const KeyVersion* current = key.current.load(std::memory_order_acquire)) {
    return current;
  }
  const std::lock_guard<std::mutex> lock(key.load_mutex);
  if (const KeyVersion* current = key.current.load(std::memory_order_relaxed)) {
    return current;
  }
  return PublishNewVersion(key, /*reload=*/false);
}

// Called after a blob failed to open under `tried`. When the key file is no longer the one
// `tried` was read from (deleted and made again by another process, replaced, rewritten), reads
// it again; a file found refused before is not read again until it changes. A key file that is
// gone is not made again here: the key this process holds stays current, and the next process
// that finds no key makes one, which the others then follow. Returns the version to try once
// more, or null when there is none newer than `tried`. Costs one lstat while the file is
// unchanged, which is all a merely damaged or foreign blob costs.
const KeyVersion* NewerUserKey(const KeyVersion* tried) {
  const KeyFileIdentity now = IdentityAt(tried->path);
  if (now == tried->identity) {
    return nullptr;
  }
  SealingKey& key = ProcessKey();
  const std::lock_guard<std::mutex> lock(key.load_mutex);
  const KeyVersion* current = key.current.load(std::memory_order_relaxed);
  if (current != tried) {
    // Another thread reloaded meanwhile.
    return current;
  }
  if (now == current->identity || now == key.last_refused) {
    return nullptr;
  }
  return PublishNewVersion(key, /*reload=*/true);
}

// Sealing's way of following the key file. A process that only seals never has a blob fail to
// open, so it would go on sealing under a key that every other process has given up (after
// another process found the file gone and made a new key, say), and every receiver would fail
// its messages. So once per kKeyFileCheckInterval one sealing thread compares the file with the
// current version and reads it again when it changed, under the same rules as NewerUserKey: a
// refused or missing file keeps the current key. The clock is read without a system call (the
// vDSO), so a seal between two looks costs nothing more. Returns the version to seal with.
const KeyVersion* FollowKeyFile(const KeyVersion* current) {
  SealingKey& key = ProcessKey();
  const std::chrono::steady_clock::rep now =
      std::chrono::steady_clock::now().time_since_epoch().count();
  std::chrono::steady_clock::rep due = key.next_file_check.load(std::memory_order_relaxed);
  if (now < due || !key.next_file_check.compare_exchange_strong(
                       due, now + kKeyFileCheckInterval.count(), std::memory_order_relaxed)) {
    return current;
  }
  const KeyFileIdentity found = IdentityAt(current->path);
  if (found == current->identity) {
    return current;
  }
  const std::lock_guard<std::mutex> lock(key.load_mutex);
  const KeyVersion* latest = key.current.load(std::memory_order_relaxed);
  if (latest != current || found == key.last_refused) {
    return latest;
  }
  const KeyVersion* reloaded = PublishNewVersion(key, /*reload=*/true);
  return reloaded != nullptr ? reloaded : latest;
}

// Opens the blob at `data` into `plain`, which is either a buffer of its own or the blob's
// ciphertext itself: libsodium opens in place when the two overlap, and writes nothing unless
// the MAC is right, so a failed attempt leaves the blob as it was for the next key.
bool OpenWithKey(const uint8_t* data, uint32_t size, const unsigned char* key, uint8_t* plain) {
  return crypto_secretbox_open_easy(plain, data + kNonceSize, size - kNonceSize, data, key) == 0;
}

// Under the key this process holds, and once more under a newer key file when that fails: a
// blob that fails under the newer key too is damaged or foreign.
bool OpenUnderUserKey(const uint8_t* data, uint32_t size, uint8_t* plain) {
  const KeyVersion* key = CurrentUserKey();
  if (key == nullptr) {
    return false;
  }
  if (OpenWithKey(data, size, key->bytes, plain)) {
    return true;
  }
  key = NewerUserKey(key);
  return key != nullptr && OpenWithKey(data, size, key->bytes, plain);
}

}  // namespace

bool AppendSealedForCurrentUser(const uint8_t* data, uint32_t size,
                                std::vector<uint8_t>& sealed) noexcept {
  if (data == nullptr && size != 0) {
    return false;
  }
  const size_t start = sealed.size();
  try {
    const KeyVersion* key = CurrentUserKey();
    if (key == nullptr) {
      return false;
    }
    key = FollowKeyFile(key);
    sealed.resize(start + kNonceSize + kMacSize + size);
    uint8_t* const blob = sealed.data() + start;
    // Sealing nothing is valid for secretbox, but it still wants a message pointer it may offset.
    const uint8_t nothing = 0;
    NextNonce(blob);
    if (crypto_secretbox_easy(blob + kNonceSize, size == 0 ? &nothing : data, size, blob,
                              key->bytes) != 0) {
      sealed.resize(start);
      return false;
    }
    return true;
  } catch (...) {
    // A resize that cannot allocate leaves the vector as it was.
    return false;
  }
}

size_t SealingHeadroom() noexcept { return kNonceSize + kMacSize; }

bool SealInPlaceForCurrentUser(std::vector<uint8_t>& buffer, size_t start,
                               size_t plain_start) noexcept {
  if (plain_start < start + kNonceSize + kMacSize || plain_start > buffer.size() ||
      buffer.size() - plain_start > UINT32_MAX) {
    buffer.resize(std::min(start, buffer.size()));
    return false;
  }
  const size_t size = buffer.size() - plain_start;
  try {
    const KeyVersion* key = CurrentUserKey();
    if (key != nullptr) key = FollowKeyFile(key);
    if (key != nullptr) {
      uint8_t* const blob = buffer.data() + start;
      NextNonce(blob);
      // libsodium seals in place when the text already lies where its ciphertext goes, and
      // moves it there first when it lies further on (plain_start past the headroom).
      const uint8_t nothing = 0;
      if (crypto_secretbox_easy(blob + kNonceSize,
                                size == 0 ? &nothing : buffer.data() + plain_start, size, blob,
                                key->bytes) == 0) {
        buffer.resize(start + kNonceSize + kMacSize + size);
        return true;
      }
    }
  } catch (...) {
    // Only loading the key throws, before anything was written.
  }
  buffer.resize(start);
  return false;
}

bool SealedBlobsMayBeKept() noexcept { return true; }

bool OpenForCurrentUser(const uint8_t* data, uint32_t size, std::vector<uint8_t>& opened) noexcept {
  opened.clear();
  if (data == nullptr || size < kNonceSize + kMacSize) {
    return false;
  }
  try {
    opened.resize(size - kNonceSize - kMacSize);
    // An empty text still wants a message pointer.
    uint8_t nothing = 0;
    if (!OpenUnderUserKey(data, size, opened.empty() ? &nothing : opened.data())) {
      if (!opened.empty()) {
        sodium_memzero(opened.data(), opened.size());
      }
      opened.clear();
      return false;
    }
    return true;
  } catch (...) {
    opened.clear();
    return false;
  }
}

uint64_t SealingKeyGeneration() noexcept {
  try {
    const KeyVersion* key = ProcessKey().current.load(std::memory_order_acquire);
    return key == nullptr ? 0 : FollowKeyFile(key)->generation;
  } catch (...) {
    // Only the first ProcessKey() allocates; a key that cannot be had has no generation.
    return 0;
  }
}

bool OpenInPlaceForCurrentUser(uint8_t* data, uint32_t size, OpenedBytesUse use,
                               void* context) noexcept {
  if (data == nullptr || size < kNonceSize + kMacSize) {
    return false;
  }
  try {
    // The text takes the ciphertext's own place, just past the MAC; the nonce before it, which
    // libsodium reads while it opens, is never written.
    uint8_t* const plain = data + kNonceSize + kMacSize;
    if (!OpenUnderUserKey(data, size, plain)) {
      return false;
    }
    use(context, plain, size - kNonceSize - kMacSize);
    return true;
  } catch (...) {
    // Only loading the key can throw, before anything was written.
    return false;
  }
}

// The sealing's fork hooks. A child forked while another thread loads the key, or draws a
// nonce prefix, must not find that lock taken for good; and a child marks the prefix stale, so
// that its first seal draws one of its own (see NonceSource).
namespace linux_backend {

void SealingAtLoad() {
  ProcessKey();
  ProcessNonces();
}

void LockSealingBeforeFork() noexcept {
  ProcessKey().load_mutex.lock();
  pthread_mutex_lock(&ProcessNonces().draw_lock);
}

void UnlockSealingInParent() noexcept {
  pthread_mutex_unlock(&ProcessNonces().draw_lock);
  ProcessKey().load_mutex.unlock();
}

void RenewSealingInChild() noexcept {
  NonceSource& source = ProcessNonces();
  source.ready.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&source.draw_lock);
  ProcessKey().load_mutex.unlock();
}

}  // namespace linux_backend

}  // namespace sealpipe::platform
