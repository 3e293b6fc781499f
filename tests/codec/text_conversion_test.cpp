// Sealed texts and the ANSI code page conversions, on both backends. Expectations are computed
// from the inputs; only the code page's own characters differ between the platforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "codec/text_conversion.h"
#include "platform/platform.h"
#include "support/run_together.h"

namespace {

using namespace std::string_literals;
using sealpipe::AnsiToWide;
using sealpipe::AnsiToWideExact;
using sealpipe::Blob;
using sealpipe::ProtectText;
using sealpipe::UnprotectText;
using sealpipe::WideToAnsi;

// The little-endian byte image that ProtectText seals.
Blob UnitBytes(const std::u16string& text) {
  Blob bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

std::u16string Unprotect(const Blob& blob) {
  return UnprotectText(blob.data(), static_cast<uint32_t>(blob.size()));
}

Blob SealBytes(const Blob& plain) {
  Blob sealed;
  if (!sealpipe::platform::SealForCurrentUser(plain.data(), static_cast<uint32_t>(plain.size()),
                                              sealed)) {
    sealed.clear();
  }
  return sealed;
}

bool Contains(const Blob& haystack, const Blob& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

struct TextCase {
  const char* name;
  std::u16string text;
};

std::vector<TextCase> SealedTexts() {
  std::u16string long_text;
  for (int i = 0; i < 3000; ++i) long_text.push_back(static_cast<char16_t>(0x20 + i % 0x3000));
  return {
      {"one unit", u"x"},
      {"ascii", u"SealPipe1.0.0.0"},
      {"non-ascii and a surrogate pair", u"caf\u00e9 \u20ac \U0001D11E"},
      {"zero unit in the middle", u"before\0after"s},
      {"zero units only", std::u16string(3, u'\0')},
      {"units whose two bytes differ", u"\u00ff\uff00\u7f80\u0001\uffff"},
      {"3000 units", long_text},
  };
}

// ---------------------------------------------------------------------------------------------
// Sealing

TEST(ProtectTextTest, RoundTripsEveryUnitIncludingZeros) {
  for (const TextCase& c : SealedTexts()) {
    SCOPED_TRACE(c.name);
    const Blob blob = ProtectText(c.text);
    ASSERT_FALSE(blob.empty());
    const std::u16string opened = Unprotect(blob);
    EXPECT_EQ(opened.size(), c.text.size());
    EXPECT_EQ(opened, c.text);
  }
}

TEST(ProtectTextTest, BlobDoesNotCarryThePlainUnits) {
  for (const TextCase& c : SealedTexts()) {
    const Blob plain = UnitBytes(c.text);
    // A short image could turn up in random bytes by chance; eight bytes cannot, in practice.
    if (plain.size() < 8) continue;
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Contains(ProtectText(c.text), plain));
  }
}

TEST(ProtectTextTest, SealingIsRandomised) {
  const std::u16string text = u"the same text twice";
  const Blob first = ProtectText(text);
  const Blob second = ProtectText(text);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(Unprotect(first), text);
  EXPECT_EQ(Unprotect(second), text);
}

TEST(ProtectTextTest, EmptyInEmptyOut) {
  EXPECT_TRUE(ProtectText(u"").empty());
  // A zero size means nothing to open, even when the bytes before it are a good blob.
  const Blob blob = ProtectText(u"not looked at");
  ASSERT_FALSE(blob.empty());
  EXPECT_TRUE(UnprotectText(blob.data(), 0).empty());
  EXPECT_TRUE(UnprotectText(nullptr, 0).empty());
}

TEST(ProtectTextTest, OpenedBytesBecomeWholeUnitsAndAnOddByteIsDropped) {
  const Blob plain = {'a', 0, 'b', 0x01, 'c', 0x02, 'd'};
  for (size_t size = 1; size <= plain.size(); ++size) {
    SCOPED_TRACE("opened size " + std::to_string(size));
    const Blob prefix(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
    const Blob sealed = SealBytes(prefix);
    ASSERT_FALSE(sealed.empty());
    // The blob really opens to `size` bytes; only the conversion to units may drop one.
    Blob opened;
    ASSERT_TRUE(sealpipe::platform::OpenForCurrentUser(
        sealed.data(), static_cast<uint32_t>(sealed.size()), opened));
    ASSERT_EQ(opened, prefix);

    std::u16string expected;
    for (size_t i = 0; i + 1 < size; i += 2) {
      expected.push_back(static_cast<char16_t>(prefix[i] | (prefix[i + 1] << 8)));
    }
    EXPECT_EQ(Unprotect(sealed), expected);
  }
}

TEST(ProtectTextTest, DamagedBlobOpensToEmpty) {
  // Damage goes into the last byte: Wine's DPAPI does not notice it in the header.
  const uint8_t kFlips[] = {0x01, 0x80, 0xFF};
  for (const TextCase& c : SealedTexts()) {
    for (uint8_t flip : kFlips) {
      SCOPED_TRACE(std::string(c.name) + ", last byte ^ " + std::to_string(flip));
      Blob blob = ProtectText(c.text);
      ASSERT_FALSE(blob.empty());
      blob.back() ^= flip;
      EXPECT_TRUE(Unprotect(blob).empty());
    }
  }
}

TEST(ProtectTextTest, BytesThatWereNeverSealedOpenToEmpty) {
  const Blob plain = UnitBytes(u"plain units, never sealed");
  EXPECT_TRUE(Unprotect(plain).empty());
  EXPECT_TRUE(Unprotect(Blob(64, 0)).empty());
}

// The server's opening: in the blob's own place where the sealing allows it, straight into the
// code page. It gives what opening a copy and converting it gives; a blob that does not open
// is left as it was.
TEST(ProtectTextTest, OpeningInPlaceGivesTheTextInTheCodePage) {
  for (const TextCase& c : SealedTexts()) {
    SCOPED_TRACE(c.name);
    Blob blob = ProtectText(c.text);
    ASSERT_FALSE(blob.empty());
    std::string ansi = "left over";
    ASSERT_TRUE(
        sealpipe::TryUnprotectTextToAnsi(blob.data(), static_cast<uint32_t>(blob.size()), ansi));
    EXPECT_EQ(ansi, sealpipe::WideToAnsiWhole(c.text));

    Blob damaged = ProtectText(c.text);
    damaged.back() ^= 0x01;
    const Blob before = damaged;
    ansi = "left over";
    EXPECT_FALSE(sealpipe::TryUnprotectTextToAnsi(damaged.data(),
                                                  static_cast<uint32_t>(damaged.size()), ansi));
    EXPECT_TRUE(ansi.empty());
    EXPECT_EQ(damaged, before);
  }
}

TEST(ProtectTextTest, ThreadsSealAndOpenAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<int> mismatches(kThreads, 0);
  sealpipe::test::RunTogether(kThreads, [&mismatches](int t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::u16string text = u"thread " + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                                  std::u16string(static_cast<size_t>(round), u'\u00e9');
      if (Unprotect(ProtectText(text)) != text) ++mismatches[static_cast<size_t>(t)];
    }
  });
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// ---------------------------------------------------------------------------------------------
// Code pages

struct CodePageCase {
  const char* name;
  std::string ansi;
  std::u16string wide;
};

// Every printable ASCII character; its wide form is its bytes widened one by one.
CodePageCase PrintableAscii() {
  CodePageCase c{"printable ascii", {}, {}};
  for (char byte = 0x20; byte < 0x7F; ++byte) {
    c.ansi.push_back(byte);
    c.wide.push_back(static_cast<char16_t>(byte));
  }
  return c;
}

// Characters the ANSI code page has, in both of its forms.
std::vector<CodePageCase> RoundTripCases() {
  std::vector<CodePageCase> cases = {
      {"one letter", "a", u"a"},
      PrintableAscii(),
      {"control characters", "\t\r\n\x01\x7f", u"\t\r\n\x01\x7f"},
  };
#if defined(_WIN32)
  // Code page 1252, which LC_ALL=C gives a process under Wine.
  cases.push_back({"latin letters", "caf\xe9 na\xefve", u"caf\u00e9 na\u00efve"});
  cases.push_back({"euro sign and quotes", "\x80 \x93q\x94", u"\u20ac \u201cq\u201d"});
#else
  cases.push_back({"two-byte utf-8", "caf\xc3\xa9", u"caf\u00e9"});
  cases.push_back({"three-byte utf-8", "\xe2\x82\xac 1", u"\u20ac 1"});
  cases.push_back({"four-byte utf-8 to a surrogate pair", "\xf0\x9d\x84\x9e", u"\U0001D11E"});
#endif
  return cases;
}

TEST(CodePageTest, EmptyInEmptyOut) {
  EXPECT_TRUE(AnsiToWide("").empty());
  EXPECT_TRUE(AnsiToWide(std::string_view()).empty());
  EXPECT_TRUE(WideToAnsi(u"").empty());
}

TEST(CodePageTest, ConvertsTheCodePagesCharactersBothWays) {
  for (const CodePageCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiToWide(c.ansi), c.wide);
    EXPECT_EQ(WideToAnsi(c.wide), c.ansi);
  }
}

TEST(CodePageTest, StopsAtTheFirstEmbeddedZero) {
  const CodePageCase kCases[] = {
      {"zero in the middle", "ab\0cd"s, u"ab\0cd"s},
      {"zero first", "\0tail"s, u"\0tail"s},
      {"zero last", "abc\0"s, u"abc\0"s},
  };
  for (const CodePageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string ansi_head = c.ansi.substr(0, c.ansi.find('\0'));
    const std::u16string wide_head = c.wide.substr(0, c.wide.find(u'\0'));
    EXPECT_EQ(AnsiToWide(c.ansi), std::u16string(ansi_head.begin(), ansi_head.end()));
    EXPECT_EQ(WideToAnsi(c.wide), std::string(wide_head.begin(), wide_head.end()));
  }
}

TEST(CodePageTest, SealedTextWithAZeroUnitConvertsOnlyUpToIt) {
  const std::u16string text = u"shown\0hidden"s;
  const std::u16string opened = Unprotect(ProtectText(text));
  ASSERT_EQ(opened, text);
  EXPECT_EQ(WideToAnsi(opened), "shown");
}

TEST(CodePageTest, CharacterTheCodePageLacksBecomesItsDefaultCharacter) {
#if defined(_WIN32)
  const CodePageCase kCases[] = {
      {"cyrillic letter", "a?b", u"a\u0416b"},
      {"cjk ideograph", "??", u"\u4e2d\u6587"},
  };
#else
  // UTF-8 has every character; what it cannot encode is a surrogate without its partner.
  const CodePageCase kCases[] = {
      {"lone high surrogate",
       "a\xef\xbf\xbd"
       "b",
       u"a\xd800"
       "b"},
      {"lone low surrogate at the end", "a\xef\xbf\xbd", u"a\xdc00"},
  };
#endif
  for (const CodePageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToAnsi(c.wide), c.ansi);
  }
}

// Opened units go to the code page in slices, from bytes at any address: the result must be the
// whole text's, even where a surrogate pair falls across two slices.
TEST(CodePageTest, UnitsFromBytesConvertLikeTheTextTheyHold) {
  constexpr size_t kSlice = 4096;  // the converter's slice, in units
  const std::u16string filler(kSlice - 1, u'a');
  std::vector<CodePageCase> cases = RoundTripCases();
  cases.push_back({"zero units", {}, u"a\0b\0"s});
  cases.push_back({"pair across a slice end", {}, filler + u"\U0001D11E" + u"z"});
  cases.push_back({"lone high surrogate at a slice end", {}, filler + u"\xd800" + u"z"});
  cases.push_back({"lone high surrogate last", {}, filler + u"\xd800"});
  // A byte a unit at first, three later: the text outgrows the size it started with.
  cases.push_back({"one-byte then three-byte characters",
                   {},
                   std::u16string(kSlice + 7, u'a') + std::u16string(2 * kSlice, u'\u20ac')});
  cases.push_back({"pairs over three slices", {}, [] {
                     std::u16string pairs;
                     for (int i = 0; i < 5000; ++i) pairs += u"\U0001F600";
                     return pairs;
                   }()});
  for (const CodePageCase& c : cases) {
    const std::string expected = sealpipe::WideToAnsiWhole(c.wide);
    ASSERT_FALSE(expected.empty()) << c.name;
    const Blob units = UnitBytes(c.wide);
    for (size_t offset : {size_t{0}, size_t{1}}) {
      for (size_t odd_byte : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset) +
                     (odd_byte ? ", odd byte after" : ""));
        Blob bytes(offset, 0xEE);
        bytes.insert(bytes.end(), units.begin(), units.end());
        bytes.resize(bytes.size() + odd_byte, 0x41);
        std::string ansi = "left over";
        EXPECT_TRUE(
            sealpipe::Utf16LeToAnsiWhole(bytes.data() + offset, bytes.size() - offset, ansi));
        EXPECT_EQ(ansi, expected);
      }
    }
  }
}

// Names: the exact conversion gives what AnsiToWide gives for text the code page has, and
// nothing at all (never a replacement) for text it does not.
TEST(CodePageTest, ExactConversionAgreesOnTheCodePagesCharacters) {
  for (const CodePageCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    std::u16string wide = u"left over";
    ASSERT_TRUE(AnsiToWideExact(c.ansi.c_str(), &wide));
    EXPECT_EQ(wide, c.wide);
  }
  std::u16string wide = u"left over";
  EXPECT_TRUE(AnsiToWideExact("", &wide));
  EXPECT_TRUE(wide.empty());
  wide = u"left over";
  EXPECT_FALSE(AnsiToWideExact(nullptr, &wide));
  EXPECT_TRUE(wide.empty());
}

#if !defined(_WIN32)
TEST(CodePageTest, ExactConversionRefusesNamesThatDifferOnlyInInvalidBytes) {
  // Each of these becomes U+FFFD (or three) through AnsiToWide, so they would share one pipe.
  const char* const kNames[] = {
      "\\\\.\\pipe\\a\xFF",         "\\\\.\\pipe\\a\xFE", "\\\\.\\pipe\\a\xE0\x80\x80",
      "\\\\.\\pipe\\a\xED\xA0\x80", "\\\\.\\pipe\\a\xC3",
  };
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(AnsiToWide(name).find(u'\uFFFD'), std::u16string::npos);
    std::u16string wide = u"left over";
    EXPECT_FALSE(AnsiToWideExact(name, &wide));
    EXPECT_TRUE(wide.empty());
  }
}
#endif

}  // namespace
