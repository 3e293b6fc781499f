// Win32-only checks of the code-page conversions against code page 1252, the ANSI code page the
// test environment pins (LC_ALL=C under Wine). The values are 1252's own table: bytes 0x80-0x9F
// map to scattered characters such as the euro sign, which a Latin-1 or UTF-8 shortcut gets
// wrong.
#if defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "codec/text_conversion.h"
#include "console/console.h"
#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

class WinCodePage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetACP() != 1252) GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 1252";
  }
};

std::u16string ToWide(const std::string& ansi) {
  const int needed = AnsiToUtf16Units(ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::u16string wide(static_cast<size_t>(needed > 0 ? needed : 0), u'\0');
  if (needed > 0) {
    const int written =
        AnsiToUtf16Units(ansi.data(), static_cast<int>(ansi.size()), &wide[0], needed);
    EXPECT_EQ(written, needed);
  }
  return wide;
}

std::string ToAnsi(const std::u16string& wide) {
  const int needed = Utf16ToAnsiBytes(wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  std::string ansi(static_cast<size_t>(needed > 0 ? needed : 0), '\0');
  if (needed > 0) {
    const int written =
        Utf16ToAnsiBytes(wide.data(), static_cast<int>(wide.size()), &ansi[0], needed);
    EXPECT_EQ(written, needed);
  }
  return ansi;
}

struct Pair {
  const char* what;
  std::string ansi;
  std::u16string wide;
};

const Pair kBothWays[] = {
    {"ASCII", "pipe", u"pipe"},
    {"Latin-1 range", "caf\xE9", u"caf\u00E9"},
    {"euro sign", "\x80", u"\u20AC"},
    {"Y with diaeresis", "\x9F", u"\u0178"},
    {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
};

TEST_F(WinCodePage, AnsiToUtf16FollowsCodePage1252) {
  for (const Pair& pair : kBothWays) {
    SCOPED_TRACE(pair.what);
    EXPECT_EQ(ToWide(pair.ansi), pair.wide);
  }
}

std::u16string ToWideExact(const std::string& ansi) {
  const int size = static_cast<int>(ansi.size());
  const int needed = AnsiToUtf16UnitsExact(ansi.data(), size, nullptr, 0);
  std::u16string wide(static_cast<size_t>(needed > 0 ? needed : 0), u'\0');
  if (needed > 0) {
    EXPECT_EQ(AnsiToUtf16UnitsExact(ansi.data(), size, &wide[0], needed), needed);
  }
  return wide;
}

TEST_F(WinCodePage, ExactConversionFollowsCodePage1252) {
  for (const Pair& pair : kBothWays) {
    SCOPED_TRACE(pair.what);
    EXPECT_EQ(ToWideExact(pair.ansi), pair.wide);
    std::u16string wide = u"left over";
    ASSERT_TRUE(::sealpipe::AnsiToWideExact(pair.ansi.c_str(), &wide));
    // The C string ends at its first zero.
    EXPECT_EQ(wide, pair.wide.substr(0, pair.wide.find(u'\0')));
  }
}

// MB_ERR_INVALID_CHARS may refuse a byte the code page leaves undefined, but never converts a
// byte to anything else than the plain conversion does.
TEST_F(WinCodePage, ExactConversionRefusesOrAgreesForEveryByte) {
  for (int value = 1; value <= 0xFF; ++value) {
    SCOPED_TRACE(value);
    const std::string ansi(1, static_cast<char>(value));
    const std::u16string exact = ToWideExact(ansi);
    if (!exact.empty()) {
      EXPECT_EQ(exact, ToWide(ansi));
    }
    std::u16string wide;
    EXPECT_EQ(::sealpipe::AnsiToWideExact(ansi.c_str(), &wide), !exact.empty());
    EXPECT_EQ(wide, exact);
  }
}

TEST_F(WinCodePage, Utf16ToAnsiFollowsCodePage1252) {
  for (const Pair& pair : kBothWays) {
    SCOPED_TRACE(pair.what);
    EXPECT_EQ(ToAnsi(pair.wide), pair.ansi);
    // WideToAnsi, unlike the platform conversion, ends its result at the first zero.
    EXPECT_EQ(::sealpipe::WideToAnsi(pair.wide), pair.ansi.substr(0, pair.ansi.find('\0')));
  }
}

TEST_F(WinCodePage, CharactersOutsideTheCodePageBecomeItsDefaultCharacter) {
  const std::u16string wide = u"x\u4E2Dy\u0416";
  EXPECT_EQ(ToAnsi(wide), "x?y?");
  EXPECT_EQ(::sealpipe::WideToAnsi(wide), "x?y?");
}

TEST_F(WinCodePage, TooSmallOutputFailsInsteadOfWritingPastIt) {
  const std::string ansi = "abcdef";
  char16_t wide[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  EXPECT_EQ(AnsiToUtf16Units(ansi.data(), 6, wide, 3), 0);
  EXPECT_EQ(wide[3], u'#');

  const std::u16string units = u"abcdef";
  char bytes[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(Utf16ToAnsiBytes(units.data(), 6, bytes, 3), 0);
  EXPECT_EQ(bytes[3], '#');
}

// Win32 reads a size of -1 as "up to the terminator"; the contract counts bytes only.
TEST_F(WinCodePage, EmptyOrNegativeSizesConvertNothing) {
  const char ansi[] = "abc";
  const char16_t wide[] = u"abc";
  char16_t wide_out[8] = {};
  char ansi_out[8] = {};
  for (int size : {0, -1, -5}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(AnsiToUtf16UnitsExact(ansi, size, nullptr, 0), 0);
    EXPECT_EQ(AnsiToUtf16UnitsExact(ansi, size, wide_out, 8), 0);
    EXPECT_EQ(AnsiToUtf16Units(ansi, size, nullptr, 0), 0);
    EXPECT_EQ(AnsiToUtf16Units(ansi, size, wide_out, 8), 0);
    EXPECT_EQ(Utf16ToAnsiBytes(wide, size, nullptr, 0), 0);
    EXPECT_EQ(Utf16ToAnsiBytes(wide, size, ansi_out, 8), 0);
  }
  EXPECT_EQ(wide_out[0], u'\0');
  EXPECT_EQ(ansi_out[0], '\0');
  EXPECT_EQ(::sealpipe::WideToAnsi(u""), "");
}

}  // namespace
}  // namespace sealpipe::platform

#endif  // defined(_WIN32)
