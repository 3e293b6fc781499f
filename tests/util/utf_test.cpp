// The UTF codec: one table of inputs per source form, each with its strict result (or none,
// when the input is not well formed) and its replacing result. Every case is run through the
// size query, a conversion into a buffer of exactly that size (with a canary behind it), one a
// unit short, and the string form, in both modes.
#include "util/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex_units.h"

namespace {

using namespace std::string_literals;
using sealpipe::test::Hex;
using sealpipe::utf::kFailed;
using sealpipe::utf::Mode;

constexpr char16_t kR = 0xFFFD;
const std::string kR8 = "\xEF\xBF\xBD";

// One conversion in one mode, checked in all three shapes. `expected` empty means refused.
template <typename Out, typename In>
void ExpectTranscode(std::basic_string_view<In> in, Mode mode,
                     const std::optional<std::basic_string<Out>>& expected) {
  SCOPED_TRACE(mode == Mode::kStrict ? "strict" : "replacing");
  using sealpipe::utf::Transcode;
  using sealpipe::utf::TranscodedSize;
  constexpr Out kCanary = static_cast<Out>(0x5A);
  std::basic_string<Out> text(3, kCanary);
  if (!expected) {
    EXPECT_EQ(TranscodedSize<Out>(in, mode), kFailed);
    std::vector<Out> buffer(4 * in.size() + 4, kCanary);
    EXPECT_EQ(Transcode(in, buffer.data(), buffer.size(), mode), kFailed);
    EXPECT_FALSE(Transcode(in, &text, mode));
    EXPECT_TRUE(text.empty()) << "a refused conversion left " << Hex(text);
    return;
  }
  const size_t size = expected->size();
  ASSERT_EQ(TranscodedSize<Out>(in, mode), size);

  std::vector<Out> buffer(size + 1, kCanary);
  ASSERT_EQ(Transcode(in, buffer.data(), size, mode), size);
  EXPECT_EQ(Hex(std::basic_string<Out>(buffer.data(), size)), Hex(*expected));
  EXPECT_EQ(buffer[size], kCanary) << "wrote beyond the capacity";
  if (size >= 1) {
    std::fill(buffer.begin(), buffer.end(), kCanary);
    EXPECT_EQ(Transcode(in, buffer.data(), size - 1, mode), kFailed);
    EXPECT_EQ(buffer[size - 1], kCanary) << "wrote beyond a capacity one short";
  }

  ASSERT_TRUE(Transcode(in, &text, mode));
  EXPECT_EQ(Hex(text), Hex(*expected));
}

// Both modes: strict gives `strict` (none: refused), replacing gives `replaced`.
template <typename Out, typename In>
void ExpectBothModes(const std::basic_string<In>& in,
                     const std::optional<std::basic_string<Out>>& strict,
                     const std::basic_string<Out>& replaced) {
  SCOPED_TRACE("input " + Hex(in));
  const std::basic_string_view<In> view(in);
  ExpectTranscode<Out>(view, Mode::kStrict, strict);
  ExpectTranscode<Out>(view, Mode::kReplace, std::optional<std::basic_string<Out>>(replaced));
}

// One row of a table: the replacing result is `out`, and so is the strict one when `valid`.
template <typename In, typename Out>
struct Case {
  const char* name;
  std::basic_string<In> in;
  std::basic_string<Out> out;
  bool valid;
};

template <typename In, typename Out>
void ExpectCases(const std::vector<Case<In, Out>>& cases) {
  for (const Case<In, Out>& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectBothModes<Out>(c.in, c.valid ? std::optional(c.out) : std::nullopt, c.out);
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8 to UTF-16

using Utf8Case = Case<char, char16_t>;

const std::vector<Utf8Case>& Utf8Cases() {
  static const std::vector<Utf8Case> cases = {
      // Valid: the first and last value of every length, and the edges of the surrogate gap.
      {"Empty", "", u"", true},
      {"Ascii", "pipe", u"pipe", true},
      {"Nul", "\0"s, u"\0"s, true},
      {"NulsAroundNonAscii", "\0\xC3\xA9\0"s, u"\0\u00E9\0"s, true},
      {"LastAscii", "\x7F", u"\x7F", true},
      {"FirstTwoByte", "\xC2\x80", u"\u0080", true},
      {"LastTwoByte", "\xDF\xBF", u"\u07FF", true},
      {"FirstThreeByte", "\xE0\xA0\x80", u"\u0800", true},
      {"BeforeSurrogates", "\xED\x9F\xBF", u"\uD7FF", true},
      {"AfterSurrogates", "\xEE\x80\x80", u"\uE000", true},
      {"ReplacementCharacterItself", "\xEF\xBF\xBD", {kR}, true},
      {"LastThreeByte", "\xEF\xBF\xBF", u"\uFFFF", true},
      {"FirstFourByte", "\xF0\x90\x80\x80", {0xD800, 0xDC00}, true},
      {"LastFourByte", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, true},
      {"MixedAcrossAsciiBlock",
       "abcdefgh\xE2\x82\xAC"
       "ijklmnop\xF0\x9F\x98\x80",
       u"abcdefgh\u20ACijklmnop\U0001F600", true},
      // Overlong forms: no lead byte could have begun them, so every byte is its own subpart.
      {"OverlongNul", "\xC0\x80", {kR, kR}, false},
      {"OverlongC1", "\xC1\xBF", {kR, kR}, false},
      {"OverlongThreeByte", "\xE0\x80\x80", {kR, kR, kR}, false},
      {"OverlongThreeByteHighest", "\xE0\x9F\xBF", {kR, kR, kR}, false},
      {"OverlongFourByte", "\xF0\x80\x80\x80", {kR, kR, kR, kR}, false},
      {"OverlongFourByteHighest", "\xF0\x8F\xBF\xBF", {kR, kR, kR, kR}, false},
      // Surrogates encoded in UTF-8 (CESU-8 and WTF-8 forms).
      {"EncodedHighSurrogate", "\xED\xA0\x80", {kR, kR, kR}, false},
      {"EncodedLowSurrogate", "\xED\xBF\xBF", {kR, kR, kR}, false},
      {"EncodedPair", "\xED\xA0\xBD\xED\xB8\x80", {kR, kR, kR, kR, kR, kR}, false},
      // Beyond U+10FFFF, and bytes that never occur.
      {"AboveMaximum", "\xF4\x90\x80\x80", {kR, kR, kR, kR}, false},
      {"LeadF5", "\xF5\x80\x80\x80", {kR, kR, kR, kR}, false},
      {"LeadFF",
       "\xFF"
       "a",
       {kR, u'a'},
       false},
      {"LoneContinuation",
       "a\x80"
       "b",
       {u'a', kR, u'b'},
       false},
      {"TooManyContinuations", "\xC3\xA9\xA9", {0x00E9, kR}, false},
      // Truncated sequences: the lead and the continuations that fit are one subpart.
      {"TruncatedTwoByteAtEnd", "a\xC3", {u'a', kR}, false},
      {"TruncatedThreeByteLeadAtEnd", "a\xE2", {u'a', kR}, false},
      {"TruncatedThreeByteAtEnd", "a\xE2\x82", {u'a', kR}, false},
      {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", {kR}, false},
      {"TruncatedBeforeAscii",
       "\xF0\x9F"
       "x",
       {kR, u'x'},
       false},
      {"TruncatedBeforeValid", "\xE2\x82\xE2\x82\xAC", {kR, 0x20AC}, false},
      {"TruncatedBeforeNul", "\xE2\x82\0"s, {kR, 0}, false},
      {"InvalidInsideAsciiBlock",
       "abcd\xFF"
       "efghijkl",
       u"abcd\uFFFDefghijkl", false},
  };
  return cases;
}

TEST(UtfTest, Utf8ToUtf16InBothModes) { ExpectCases(Utf8Cases()); }

// Where an invalid part falls must not change what it becomes: the ASCII fast path hands over
// to the decoder at any offset, inside a block or after one.
TEST(UtfTest, ReplacementDoesNotDependOnTheOffset) {
  for (const Utf8Case& c : Utf8Cases()) {
    if (c.valid) continue;
    for (size_t offset = 0; offset <= 9; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(offset) + " ASCII bytes");
      const std::string before(offset, 'x');
      std::u16string replaced;
      ASSERT_TRUE(sealpipe::utf::Utf8ToUtf16(before + c.in + "yz", &replaced, Mode::kReplace));
      EXPECT_EQ(Hex(replaced), Hex(std::u16string(offset, u'x') + c.out + u"yz"));
      EXPECT_EQ(sealpipe::utf::Utf8ToUtf16Size(before + c.in, Mode::kStrict), kFailed);
    }
  }
}

// Replacement happens once: the replaced text is well formed, so it survives UTF-8 and back
// unchanged, and valid input comes back byte for byte.
TEST(UtfTest, Utf8ResultsSurviveTheWayBack) {
  for (const Utf8Case& c : Utf8Cases()) {
    SCOPED_TRACE(c.name);
    std::string utf8;
    ASSERT_TRUE(sealpipe::utf::Utf16ToUtf8Strict(c.out, &utf8));
    if (c.valid) {
      EXPECT_EQ(Hex(utf8), Hex(c.in));
    }
    std::u16string again;
    ASSERT_TRUE(sealpipe::utf::Utf8ToUtf16(utf8, &again, Mode::kStrict));
    EXPECT_EQ(Hex(again), Hex(c.out));
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-16 to UTF-8

TEST(UtfTest, Utf16ToUtf8InBothModes) {
  const std::vector<Case<char16_t, char>> cases = {
      {"Empty", u"", "", true},
      {"Nuls", u"\0a\0"s, "\0a\0"s, true},
      {"EveryLength", u"a\u00E9\u20AC\U0001F600", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"BeforeAndAfterSurrogates", u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80", true},
      {"HighestPair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", true},
      {"LoneHigh", {0xD800}, kR8, false},
      {"LoneLow", {0xDC00}, kR8, false},
      {"HighAtEnd", {u'a', 0xDBFF}, "a" + kR8, false},
      {"HighBeforeAscii", {0xD83D, u'a'}, kR8 + "a", false},
      {"HighBeforeNul", {0xD800, 0}, kR8 + "\0"s, false},
      {"LowThenHigh", {0xDE00, 0xD83D}, kR8 + kR8, false},
      {"HighHighLow", {0xD800, 0xD800, 0xDC00}, kR8 + "\xF0\x90\x80\x80", false},
      {"HighLowLow", {0xD800, 0xDC00, 0xDC00}, "\xF0\x90\x80\x80" + kR8, false},
      {"LowInsideAsciiBlock",
       u"abc\xDC00"
       "defgh",
       "abc" + kR8 + "defgh", false},
  };
  ExpectCases(cases);
  // The pipe-name conversion is the strict mode of the same table.
  for (const Case<char16_t, char>& c : cases) {
    SCOPED_TRACE(c.name);
    std::string strict = "left over";
    EXPECT_EQ(sealpipe::utf::Utf16ToUtf8Strict(c.in, &strict), c.valid);
    EXPECT_EQ(strict, c.valid ? c.out : "");
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-32 (wchar_t on Linux) to UTF-16

using Utf32Case = Case<char32_t, char16_t>;

const std::vector<Utf32Case>& Utf32Cases() {
  static const std::vector<Utf32Case> cases = {
      {"Empty", U"", u"", true},
      {"Nul", U"\0"s, u"\0"s, true},
      {"Bmp", U"a\u00E9\uD7FF\uE000\uFFFF", u"a\u00E9\uD7FF\uE000\uFFFF", true},
      {"Supplementary", U"\U00010000\U0010FFFF", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, true},
      {"HighSurrogateValue", {U'a', 0xD800, U'b'}, {u'a', kR, u'b'}, false},
      {"LowSurrogateValue", {0xDFFF}, {kR}, false},
      {"SurrogatePairAsTwoValues", {0xD83D, 0xDE00}, {kR, kR}, false},
      {"AboveMaximum", {0x110000}, {kR}, false},
      {"Highest32Bit", {0xFFFFFFFF, U'x'}, {kR, u'x'}, false},
  };
  return cases;
}

TEST(UtfTest, Utf32ToUtf16InBothModes) { ExpectCases(Utf32Cases()); }

// std::wstring, which the context-menu client takes, is the same UTF-32 on Linux.
TEST(UtfTest, WideStringIsUtf32OnLinux) {
  if constexpr (sizeof(wchar_t) != 4) GTEST_SKIP() << "wchar_t is UTF-16 here";
  for (const Utf32Case& c : Utf32Cases()) {
    SCOPED_TRACE(c.name);
    const std::wstring wide(c.in.begin(), c.in.end());
    std::u16string strict;
    EXPECT_EQ(sealpipe::utf::WideToUtf16(wide, &strict, Mode::kStrict), c.valid);
    EXPECT_EQ(Hex(strict), Hex(c.valid ? c.out : u""));
    std::u16string replaced;
    ASSERT_TRUE(sealpipe::utf::WideToUtf16(wide, &replaced, Mode::kReplace));
    EXPECT_EQ(Hex(replaced), Hex(c.out));
  }
}

// ---------------------------------------------------------------------------------------------
// Every scalar value, through every form

TEST(UtfTest, EveryScalarValueRoundTripsThroughEveryForm) {
  std::u32string all;
  size_t utf8_size = 0;
  size_t utf16_size = 0;
  for (char32_t value = 0; value <= 0x10FFFF; ++value) {
    if (value >= 0xD800 && value <= 0xDFFF) continue;
    all.push_back(value);
    utf8_size += value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    utf16_size += value < 0x10000 ? 1 : 2;
  }
  using sealpipe::utf::Transcode;
  std::string utf8;
  ASSERT_TRUE(Transcode(std::u32string_view(all), &utf8, Mode::kStrict));
  EXPECT_EQ(utf8.size(), utf8_size);
  std::u16string utf16;
  ASSERT_TRUE(Transcode(std::string_view(utf8), &utf16, Mode::kStrict));
  EXPECT_EQ(utf16.size(), utf16_size);

  std::u16string direct;
  ASSERT_TRUE(sealpipe::utf::Utf32ToUtf16(all, &direct, Mode::kStrict));
  EXPECT_TRUE(direct == utf16) << "UTF-32 -> UTF-16 differs from UTF-32 -> UTF-8 -> UTF-16";
  std::string utf8_again;
  ASSERT_TRUE(sealpipe::utf::Utf16ToUtf8Strict(utf16, &utf8_again));
  EXPECT_TRUE(utf8_again == utf8);
  std::u32string utf32_again;
  ASSERT_TRUE(Transcode(std::u16string_view(utf16), &utf32_again, Mode::kStrict));
  EXPECT_TRUE(utf32_again == all);
}

TEST(UtfTest, NullOutputBufferIsRefused) {
  EXPECT_EQ(sealpipe::utf::Utf8ToUtf16("abc", nullptr, 8, Mode::kReplace), kFailed);
  EXPECT_EQ(sealpipe::utf::Utf16ToUtf8(u"abc", nullptr, 8, Mode::kReplace), kFailed);
  EXPECT_EQ(sealpipe::utf::Transcode(std::u32string_view(U"abc"), static_cast<char16_t*>(nullptr),
                                     8, Mode::kReplace),
            kFailed);
}

}  // namespace
