// Win32-only checks of sealing: blobs are plain DPAPI blobs, so a peer that calls
// CryptUnprotectData itself (another build of the product) opens what this library seals, and
// the other way round.
//
// Wine's DPAPI does not authenticate the first header bytes of a blob, nor notice bytes
// appended after it, so damage is made only where both Wine and Windows detect it.
#if defined(_WIN32)

#include <windows.h>

#include <dpapi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

const std::vector<uint8_t> kSample = {'S', 0, 'e', 0, 0, 0, 'l', 0, 0xFF, 0x7F, 0x80};

std::vector<uint8_t> SealDirectly(const std::vector<uint8_t>& data) {
  DATA_BLOB input{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB output{0, nullptr};
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
    ADD_FAILURE() << "CryptProtectData failed: " << GetLastError();
    return {};
  }
  std::vector<uint8_t> sealed(output.pbData, output.pbData + output.cbData);
  LocalFree(output.pbData);
  return sealed;
}

bool OpenDirectly(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& opened) {
  DATA_BLOB input{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
  DATA_BLOB output{0, nullptr};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) return false;
  opened.assign(output.pbData, output.pbData + output.cbData);
  LocalFree(output.pbData);
  return true;
}

TEST(WinSealing, DirectDpapiOpensWhatTheLibrarySeals) {
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(SealForCurrentUser(kSample.data(), static_cast<uint32_t>(kSample.size()), sealed));
  std::vector<uint8_t> opened;
  ASSERT_TRUE(OpenDirectly(sealed, opened));
  EXPECT_EQ(opened, kSample);
}

TEST(WinSealing, LibraryOpensWhatDirectDpapiSeals) {
  const std::vector<uint8_t> sealed = SealDirectly(kSample);
  ASSERT_FALSE(sealed.empty());
  std::vector<uint8_t> opened;
  ASSERT_TRUE(OpenForCurrentUser(sealed.data(), static_cast<uint32_t>(sealed.size()), opened));
  EXPECT_EQ(opened, kSample);
}

TEST(WinSealing, DamagedBlobDoesNotOpenAndLeavesOutputEmpty) {
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(SealForCurrentUser(kSample.data(), static_cast<uint32_t>(kSample.size()), sealed));
  ASSERT_GT(sealed.size(), 1u);

  std::vector<uint8_t> last_flipped = sealed;
  last_flipped.back() ^= 0x01;
  std::vector<uint8_t> last_dropped = sealed;
  last_dropped.pop_back();
  const std::vector<uint8_t> first_half(sealed.begin(), sealed.begin() + sealed.size() / 2);

  struct Case {
    const char* what;
    const std::vector<uint8_t>& blob;
  };
  const Case cases[] = {
      {"last byte flipped", last_flipped},
      {"last byte dropped", last_dropped},
      {"second half missing", first_half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stale contents must not survive a failed open: callers use the vector as the result.
    std::vector<uint8_t> opened = {1, 2, 3};
    EXPECT_FALSE(OpenForCurrentUser(c.blob.data(), static_cast<uint32_t>(c.blob.size()), opened));
    EXPECT_TRUE(opened.empty());
    // The premise: DPAPI itself rejects this damage on this system.
    std::vector<uint8_t> direct;
    EXPECT_FALSE(OpenDirectly(c.blob, direct));
  }
}

TEST(WinSealing, SealReplacesEarlierContents) {
  std::vector<uint8_t> sealed(500, 0xAB);
  ASSERT_TRUE(SealForCurrentUser(kSample.data(), static_cast<uint32_t>(kSample.size()), sealed));
  std::vector<uint8_t> opened;
  ASSERT_TRUE(OpenDirectly(sealed, opened));
  EXPECT_EQ(opened, kSample);
}

}  // namespace
}  // namespace sealpipe::platform

#endif  // defined(_WIN32)
