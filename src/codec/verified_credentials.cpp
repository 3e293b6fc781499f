#include "codec/verified_credentials.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "state/settings.h"

namespace sealpipe {
namespace {

// A server hears from a handful of senders at a time, each with one kept blob; a DPAPI blob of
// a credential is about 250 bytes, a libsodium one 40 more than the text.
constexpr size_t kKeptBlobs = 16;
constexpr size_t kLargestKeptBlob = 1024;

struct VerifiedBlob {
  std::vector<uint8_t> blob;
  std::u16string credential;
  uint64_t key_generation = 0;
};

struct VerifiedBlobs {
  // Only ever tried, never waited for: a thread that finds it taken opens the blob itself, and
  // so does a forked child that finds it held by a thread it does not have.
  std::mutex lock;
  std::vector<VerifiedBlob> entries;
  size_t next = 0;  // the entry a new blob replaces once all are taken
};

VerifiedBlobs& Verified() noexcept {
  static VerifiedBlobs* const verified = new VerifiedBlobs;
  return *verified;
}

// Made at load, so that no fork can catch its construction half done.
[[maybe_unused]] VerifiedBlobs& verified_at_load = Verified();

bool Same(const VerifiedBlob& entry, const uint8_t* blob, size_t size) noexcept {
  return entry.blob.size() == size && std::memcmp(entry.blob.data(), blob, size) == 0;
}

}  // namespace

bool IsVerifiedCredential(const uint8_t* blob, size_t size,
                          const std::u16string& credential) noexcept {
  if (kCredentialReuseMs == 0 || size == 0 || size > kLargestKeptBlob) return false;
  VerifiedBlobs& verified = Verified();
  const uint64_t generation = platform::SealingKeyGeneration();
  std::unique_lock<std::mutex> guard(verified.lock, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  for (const VerifiedBlob& entry : verified.entries) {
    if (entry.key_generation == generation && entry.credential == credential &&
        Same(entry, blob, size)) {
      return true;
    }
  }
  return false;
}

void RememberVerifiedCredential(const uint8_t* blob, size_t size,
                                const std::u16string& credential) noexcept {
  if (kCredentialReuseMs == 0 || size == 0 || size > kLargestKeptBlob) return;
  VerifiedBlobs& verified = Verified();
  const uint64_t generation = platform::SealingKeyGeneration();
  std::unique_lock<std::mutex> guard(verified.lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  try {
    for (const VerifiedBlob& entry : verified.entries) {
      if (entry.key_generation == generation && entry.credential == credential &&
          Same(entry, blob, size)) {
        return;
      }
    }
    VerifiedBlob fresh{std::vector<uint8_t>(blob, blob + size), credential, generation};
    if (verified.entries.size() < kKeptBlobs) {
      verified.entries.push_back(std::move(fresh));
      return;
    }
    verified.entries[verified.next] = std::move(fresh);
    verified.next = (verified.next + 1) % kKeptBlobs;
  } catch (...) {
    // Out of memory: the blob is simply opened again next time.
  }
}

void ForgetVerifiedCredentials() noexcept {
  VerifiedBlobs& verified = Verified();
  std::lock_guard<std::mutex> guard(verified.lock);
  verified.entries.clear();
  verified.next = 0;
}

}  // namespace sealpipe
