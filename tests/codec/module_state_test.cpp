// The credential every message carries: its build-time text and its freshly sealed form.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/credential_reuse.h"
#include "codec/text_conversion.h"
#include "codec/verified_credentials.h"
#include "state/module_state.h"
#include "state/settings.h"

namespace {

using sealpipe::State;

TEST(CredentialTest, IsAProductTagFollowedByAFourPartVersion) {
  std::lock_guard<std::mutex> lock(State().ModuleLock);
  State().CredentialText.clear();
  sealpipe::BuildCredential();
  const std::u16string credential = State().CredentialText;
  std::string ascii;
  for (char16_t unit : credential) {
    ASSERT_LT(unit, 0x80) << "the credential is ASCII, so every code page carries it alike";
    ascii.push_back(static_cast<char>(unit));
  }
  EXPECT_TRUE(std::regex_match(ascii, std::regex(R"([^0-9].*?[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)")))
      << ascii;
  sealpipe::BuildCredential();
  EXPECT_EQ(State().CredentialText, credential);
}

TEST(CredentialTest, EachRefreshSealsAfreshToTheSameText) {
  std::lock_guard<std::mutex> lock(State().ModuleLock);
  sealpipe::BuildCredential();
  sealpipe::RefreshProtectedCredential();
  const sealpipe::Blob first = State().ProtectedCredential;
  sealpipe::RefreshProtectedCredential();
  const sealpipe::Blob second = State().ProtectedCredential;
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  for (const sealpipe::Blob& sealed : {first, second}) {
    EXPECT_EQ(sealpipe::UnprotectText(sealed.data(), static_cast<uint32_t>(sealed.size())),
              State().CredentialText);
  }
}

// A sender keeps its sealed credential for a while (when the build keeps it at all): the same
// blob comes back, it still opens to the credential, and once forgotten a fresh one is sealed.
TEST(CredentialReuse, AKeptBlobOpensToTheCredentialAndIsSealedAfreshOnceForgotten) {
  const std::u16string credential = u"Reused1.2.0.0";
  sealpipe::ForgetSealedCredentials();
  const std::vector<uint8_t> first = sealpipe::SealedCredential(credential);
  ASSERT_FALSE(first.empty());
  const std::vector<uint8_t> second = sealpipe::SealedCredential(credential);
  EXPECT_EQ(sealpipe::UnprotectText(second.data(), static_cast<uint32_t>(second.size())),
            credential);
  if (sealpipe::kCredentialReuseMs > 0) {
    // The key may have been made by the first seal, which starts a new key generation once.
    const std::vector<uint8_t> third = sealpipe::SealedCredential(credential);
    EXPECT_EQ(third, second);
  }
  sealpipe::ForgetSealedCredentials();
  const std::vector<uint8_t> fresh = sealpipe::SealedCredential(credential);
  EXPECT_NE(fresh, second);
  EXPECT_EQ(sealpipe::UnprotectText(fresh.data(), static_cast<uint32_t>(fresh.size())), credential);
  // Another credential is never answered with this one's blob.
  const std::vector<uint8_t> other = sealpipe::SealedCredential(u"Other1.2.0.0");
  EXPECT_EQ(sealpipe::UnprotectText(other.data(), static_cast<uint32_t>(other.size())),
            u"Other1.2.0.0");
}

// Blobs already opened to a credential are taken as checked when they come again byte for
// byte, and only then: not for another credential, not when one byte differs.
TEST(VerifiedCredentials, OnlyAByteIdenticalBlobOfTheSameCredentialIsTakenAsChecked) {
  sealpipe::ForgetVerifiedCredentials();
  const std::u16string credential = u"Verified1.2.0.0";
  const std::vector<uint8_t> blob = sealpipe::ProtectText(credential);
  ASSERT_FALSE(blob.empty());
  EXPECT_FALSE(sealpipe::IsVerifiedCredential(blob.data(), blob.size(), credential));
  sealpipe::RememberVerifiedCredential(blob.data(), blob.size(), credential);
  EXPECT_EQ(sealpipe::IsVerifiedCredential(blob.data(), blob.size(), credential),
            sealpipe::kCredentialReuseMs > 0);
  EXPECT_FALSE(sealpipe::IsVerifiedCredential(blob.data(), blob.size(), u"Other1.2.0.0"));
  std::vector<uint8_t> damaged = blob;
  damaged.back() ^= 1;
  EXPECT_FALSE(sealpipe::IsVerifiedCredential(damaged.data(), damaged.size(), credential));
  sealpipe::ForgetVerifiedCredentials();
  EXPECT_FALSE(sealpipe::IsVerifiedCredential(blob.data(), blob.size(), credential));
}

// Many senders and checkers of one process meet at the tables at once. Meeting another thread
// there is no reason to seal afresh, nor to open a blob already found right: every sender gets
// the kept blob, every check of a remembered blob passes.
TEST(KeptBlobsUnderContention, EveryThreadGetsTheKeptBlobAndEveryCheckOfARememberedOnePasses) {
  if (sealpipe::kCredentialReuseMs == 0) GTEST_SKIP() << "this build keeps no blobs";
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 3000;
  const std::u16string credential = u"Contended1.2.0.0";
  sealpipe::ForgetSealedCredentials();
  sealpipe::ForgetVerifiedCredentials();
  sealpipe::SealedCredential(credential);  // may make the key, which starts a new generation
  const std::vector<uint8_t> kept = sealpipe::SealedCredential(credential);
  ASSERT_FALSE(kept.empty());
  sealpipe::RememberVerifiedCredential(kept.data(), kept.size(), credential);
  std::atomic<int> fresh_seals{0};
  std::atomic<int> failed_checks{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&] {
      for (int call = 0; call < kCallsEach; ++call) {
        if (sealpipe::SealedCredential(credential) != kept) ++fresh_seals;
        if (!sealpipe::IsVerifiedCredential(kept.data(), kept.size(), credential)) ++failed_checks;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(fresh_seals.load(), 0);
  EXPECT_EQ(failed_checks.load(), 0);
  sealpipe::ForgetSealedCredentials();
  sealpipe::ForgetVerifiedCredentials();
}

}  // namespace
