#include "client/credential_reuse.h"

#include <chrono>
#include <mutex>

#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "state/settings.h"

namespace sealpipe {
namespace {

using Clock = std::chrono::steady_clock;

// One process speaks with a credential or two; a few entries are plenty, and a full table
// simply seals afresh.
constexpr size_t kKeptCredentials = 4;

struct KeptCredential {
  std::u16string text;
  std::vector<uint8_t> blob;
  Clock::time_point sealed_at;
  uint64_t key_generation;
};

struct KeptCredentials {
  // Held only to look an entry up or to store one, never across a seal, and across a fork
  // (lifecycle.cpp), so that a child never finds it taken by a thread it does not have. Waited
  // for: a sender that sealed afresh whenever another held it would spend a seal, and its
  // server an open, on every message that met another sender here.
  std::mutex lock;
  std::vector<KeptCredential> entries;
};

KeptCredentials& Kept() noexcept {
  static KeptCredentials* const kept = new KeptCredentials;
  return *kept;
}

std::vector<uint8_t> SealNow(const std::u16string& credential) { return ProtectText(credential); }

// The kept blob of `credential` sealed under key generation `generation`, when it is young
// enough at `now`; empty otherwise.
std::vector<uint8_t> KeptBlob(const std::u16string& credential, uint64_t generation,
                              Clock::time_point now) {
  KeptCredentials& kept = Kept();
  std::lock_guard<std::mutex> guard(kept.lock);
  for (const KeptCredential& entry : kept.entries) {
    if (entry.text == credential && entry.key_generation == generation &&
        now - entry.sealed_at < std::chrono::milliseconds(kCredentialReuseMs)) {
      return entry.blob;
    }
  }
  return {};
}

}  // namespace

void SealedCredentialsAtLoad() { Kept(); }

void SealedCredentialsBeforeFork() noexcept { Kept().lock.lock(); }

void SealedCredentialsAfterFork() noexcept { Kept().lock.unlock(); }

std::vector<uint8_t> SealedCredential(const std::u16string& credential) {
  if (kCredentialReuseMs == 0 || !platform::SealedBlobsMayBeKept()) return SealNow(credential);
  KeptCredentials& kept = Kept();
  const Clock::time_point now = Clock::now();
  // Read before sealing: a key that changes during the seal makes the blob stale at once.
  const uint64_t generation = platform::SealingKeyGeneration();
  if (std::vector<uint8_t> blob = KeptBlob(credential, generation, now); !blob.empty()) {
    return blob;
  }
  std::vector<uint8_t> blob = SealNow(credential);
  if (blob.empty()) return blob;
  std::lock_guard<std::mutex> guard(kept.lock);
  for (KeptCredential& entry : kept.entries) {
    if (entry.text == credential) {
      entry.blob = blob;
      entry.sealed_at = now;
      entry.key_generation = generation;
      return blob;
    }
  }
  if (kept.entries.size() < kKeptCredentials)
    kept.entries.push_back({credential, blob, now, generation});
  return blob;
}

void ForgetSealedCredentials() noexcept {
  KeptCredentials& kept = Kept();
  // Waited for here: a send whose blob failed must not find the same blob again. The lock is
  // held only for copies, never across a seal.
  std::lock_guard<std::mutex> guard(kept.lock);
  kept.entries.clear();
}

}  // namespace sealpipe
