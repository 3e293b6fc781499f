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
  // Held only to compare or to store, and across a fork (lifecycle.cpp), so that a child never
  // finds it taken by a thread it does not have. Waited for: a thread that opened the blob
  // itself whenever another held it would spend an open on every message that met another here.
  std::mutex lock;
  std::vector<VerifiedBlob> entries;
  size_t next = 0;  // the entry a new blob replaces once all are taken
};

VerifiedBlobs& Verified() noexcept {
  static VerifiedBlobs* const verified = new VerifiedBlobs;
  return *verified;
}

bool Same(const VerifiedBlob& entry, const uint8_t* blob, size_t size) noexcept {
  return entry.blob.size() == size && std::memcmp(entry.blob.data(), blob, size) == 0;
}

}  // namespace

bool IsVerifiedCredential(const uint8_t* blob, size_t size,
                          const std::u16string& credential) noexcept {
  if (kCredentialReuseMs == 0 || size == 0 || size > kLargestKeptBlob) return false;
  VerifiedBlobs& verified = Verified();
  const uint64_t generation = platform::SealingKeyGeneration();
  std::lock_guard<std::mutex> guard(verified.lock);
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
  std::lock_guard<std::mutex> guard(verified.lock);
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

void VerifiedCredentialsAtLoad() { Verified(); }

void VerifiedCredentialsBeforeFork() noexcept { Verified().lock.lock(); }

void VerifiedCredentialsAfterFork() noexcept { Verified().lock.unlock(); }

void ForgetVerifiedCredentials() noexcept {
  VerifiedBlobs& verified = Verified();
  std::lock_guard<std::mutex> guard(verified.lock);
  verified.entries.clear();
  verified.next = 0;
}

}  // namespace sealpipe
