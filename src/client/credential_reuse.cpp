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
  // Only ever tried, never waited for: a sender that finds it taken seals afresh, and so does
  // a forked child that finds it held by a thread it does not have.
  std::mutex lock;
  std::vector<KeptCredential> entries;
};

KeptCredentials& Kept() noexcept {
  static KeptCredentials* const kept = new KeptCredentials;
  return *kept;
}

// Made at load, so that no fork can catch its construction half done.
[[maybe_unused]] KeptCredentials& kept_at_load = Kept();

std::vector<uint8_t> SealNow(const std::u16string& credential) { return ProtectText(credential); }

}  // namespace

std::vector<uint8_t> SealedCredential(const std::u16string& credential) {
  if (kCredentialReuseMs == 0 || !platform::SealedBlobsMayBeKept()) return SealNow(credential);
  KeptCredentials& kept = Kept();
  const Clock::time_point now = Clock::now();
  const auto reuse = std::chrono::milliseconds(kCredentialReuseMs);
  // Read before sealing: a key that changes during the seal makes the blob stale at once.
  const uint64_t generation = platform::SealingKeyGeneration();
  {
    std::unique_lock<std::mutex> guard(kept.lock, std::try_to_lock);
    if (!guard.owns_lock()) return SealNow(credential);
    for (const KeptCredential& entry : kept.entries) {
      if (entry.text == credential && entry.key_generation == generation &&
          now - entry.sealed_at < reuse) {
        return entry.blob;
      }
    }
  }
  std::vector<uint8_t> blob = SealNow(credential);
  if (blob.empty()) return blob;
  std::unique_lock<std::mutex> guard(kept.lock, std::try_to_lock);
  if (!guard.owns_lock()) return blob;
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
