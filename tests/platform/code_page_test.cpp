// Conversions between the ANSI code page and UTF-16, with MultiByteToWideChar's sizing rule.
// ASCII and the sizing rule hold on both platforms; the UTF-8 cases are the Linux backend's own
// (Windows under Wine runs with code page 1252 in this suite).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/hex_units.h"

namespace {

using namespace std::string_literals;
using sealpipe::platform::AnsiToUtf16Units;
using sealpipe::platform::AnsiToUtf16UnitsExact;
using sealpipe::platform::Utf16ToAnsiBytes;
using sealpipe::test::Hex;

// The converters take int lengths, so the cast is made once here. The count is in storage units,
// embedded zeros included: an emoji counts 4 as a UTF-8 std::string and 2 as a UTF-16 one.
int Size(const std::string& text) { return static_cast<int>(text.size()); }
int Size(const std::u16string& text) { return static_cast<int>(text.size()); }

// Checks one ANSI -> UTF-16 conversion the way callers use it: the sizing query (with a null
// buffer and with capacity 0), a conversion into exactly the queried size that writes nothing
// beyond it, and a conversion into one unit less, which must fail rather than cut the text.
// The exact conversion is checked the same way wherever the text is one the code page has.
using AnsiDecoder = int (*)(const char*, int, char16_t*, int) noexcept;

// The decoder is a parameter so that the exact converter goes through the same checks. An invalid
// sequence can only be checked here with the default decoder, since the exact one refuses it.
void ExpectAnsiToUtf16(const std::string& ansi, const std::u16string& expected,
                       AnsiDecoder decode = AnsiToUtf16Units) {
  SCOPED_TRACE("ANSI " + Hex(ansi));
  const int size = Size(expected);
  EXPECT_EQ(decode(ansi.data(), Size(ansi), nullptr, 0), size);
  constexpr char16_t kUntouched = 0xABCD;
  // One unit more than the text needs. The conversion below is told only `size`, so the last unit
  // lies outside its capacity and shows an overrun.
  std::u16string output(expected.size() + 1, kUntouched);
  // A real buffer with capacity 0 is still a size query: it must return the full size and leave
  // the marker in every unit.
  EXPECT_EQ(decode(ansi.data(), Size(ansi), output.data(), 0), size);
  EXPECT_EQ(output, std::u16string(output.size(), kUntouched)) << "a size query wrote output";

  // Fatal on failure, because the buffer's content means nothing unless the conversion returned
  // the full size.
  ASSERT_EQ(decode(ansi.data(), Size(ansi), output.data(), size), size);
  EXPECT_EQ(Hex(output.substr(0, expected.size())), Hex(expected));
  EXPECT_EQ(output.back(), kUntouched) << "wrote beyond the capacity";
  // A one-unit text is left out: size - 1 would be 0, which asks for the size and returns 1
  // instead of failing. With size 2 the capacity is 1, a real buffer that is too small.
  if (size >= 2) {
    EXPECT_EQ(decode(ansi.data(), Size(ansi), output.data(), size - 1), 0);
  }
}

// The mirror of ExpectAnsiToUtf16, with sizes in bytes: for the euro sign one unit goes in and 3
// bytes are expected, so the buffer has 4 and the last must stay untouched.
void ExpectUtf16ToAnsi(const std::u16string& wide, const std::string& expected) {
  SCOPED_TRACE("UTF-16 " + Hex(wide));
  const int size = Size(expected);
  EXPECT_EQ(Utf16ToAnsiBytes(wide.data(), Size(wide), nullptr, 0), size);
  constexpr char kUntouched = '\x5A';
  std::string output(expected.size() + 1, kUntouched);
  EXPECT_EQ(Utf16ToAnsiBytes(wide.data(), Size(wide), output.data(), 0), size);
  EXPECT_EQ(output, std::string(output.size(), kUntouched)) << "a size query wrote output";

  ASSERT_EQ(Utf16ToAnsiBytes(wide.data(), Size(wide), output.data(), size), size);
  EXPECT_EQ(Hex(output.substr(0, expected.size())), Hex(expected));
  EXPECT_EQ(output.back(), kUntouched) << "wrote beyond the capacity";
  // Same limit as in the other direction: a capacity of 0 would turn the call into a size query,
  // so only texts of two bytes or more can be tried one byte short.
  if (size >= 2) {
    EXPECT_EQ(Utf16ToAnsiBytes(wide.data(), Size(wide), output.data(), size - 1), 0);
  }
}

// One text in both encodings. The strings carry their own length, so embedded zeros survive, and
// `wide` can be built from a list of raw units, which allows surrogates that no literal can spell.
struct TextPair {
  const char* name;
  std::string ansi;
  std::u16string wide;
};

// Both directions, and the exact conversion, which must agree on text the code page has.
void ExpectBothDirections(const std::vector<TextPair>& cases) {
  // Only for text that survives both ways. Replaced input does not: a lone 0xFF becomes U+FFFD,
  // which encodes as EF BF BD, so such cases call the one-way checks directly.
  for (const TextPair& text : cases) {
    SCOPED_TRACE(text.name);
    ExpectAnsiToUtf16(text.ansi, text.wide);
    {
      // The inner scope ends this trace before the reverse check, so a failure there is not
      // labelled "exact".
      SCOPED_TRACE("exact");
      ExpectAnsiToUtf16(text.ansi, text.wide, AnsiToUtf16UnitsExact);
    }
    ExpectUtf16ToAnsi(text.wide, text.ansi);
  }
}

// Copies each char into one unit without decoding, so the input must be ASCII. Where char is
// signed, a byte such as 0xFF would be sign-extended to 0xFFFF.
std::u16string Widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// ---------------------------------------------------------------------------------------------
// Both platforms

TEST(PlatformCodePageTest, AsciiConvertsBothWays) {
  // 0x20 to 0x7E. 0x7F is added to the control characters below, and zero has a test of its own,
  // so together they cover all of ASCII.
  std::string printable;
  for (char c = 0x20; c < 0x7F; ++c) {
    printable += c;
  }
  std::string controls;
  for (char c = 0x01; c < 0x20; ++c) {
    controls += c;
  }
  controls += '\x7F';
  std::vector<TextPair> cases = {
      {"Letter", "a", u"a"},
      {"PipeName", "\\\\.\\pipe\\SyncFilePipe", u"\\\\.\\pipe\\SyncFilePipe"},
      {"Printable", printable, Widen(printable)},
      {"Controls", controls, Widen(controls)},
  };
  // Every length around the converters' block sizes, so that the tail after the last whole
  // block is covered at each possible size.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> prefixes;
  for (size_t length = 1; length <= alphabet.size(); ++length) {
    prefixes.push_back(alphabet.substr(0, length));
  }
  for (const std::string& prefix : prefixes) {
    // These cases share one name; the hex of the text in the inner trace tells which length
    // failed.
    cases.push_back({"Prefix", prefix, Widen(prefix)});
  }
  ExpectBothDirections(cases);
}

TEST(PlatformCodePageTest, EmbeddedZerosAreConvertedLikeOtherCharacters) {
  // The s suffix matters: a plain literal would be cut at its first zero when turned into a
  // string, and the case would silently test a shorter text.
  ExpectBothDirections({
      {"OnlyZero", "\0"s, u"\0"s},
      {"ZeroInside", "a\0b"s, u"a\0b"s},
      {"ZeroAtEnd", "ab\0"s, u"ab\0"s},
      {"NineZeros", std::string(9, '\0'), std::u16string(9, u'\0')},
      {"ZeroAfterFullBlock", "12345678\0x"s, u"12345678\0x"s},
  });
}

TEST(PlatformCodePageTest, EmptyOrMissingInputGivesZero) {
  char16_t wide[4];
  char ansi[4];
  EXPECT_EQ(AnsiToUtf16Units("abc", 0, nullptr, 0), 0);
  EXPECT_EQ(AnsiToUtf16Units("abc", 0, wide, 4), 0);
  EXPECT_EQ(AnsiToUtf16Units(nullptr, 3, nullptr, 0), 0);
  EXPECT_EQ(AnsiToUtf16Units(nullptr, 3, wide, 4), 0);
  EXPECT_EQ(Utf16ToAnsiBytes(u"abc", 0, nullptr, 0), 0);
  EXPECT_EQ(Utf16ToAnsiBytes(u"abc", 0, ansi, 4), 0);
  EXPECT_EQ(Utf16ToAnsiBytes(nullptr, 3, nullptr, 0), 0);
  EXPECT_EQ(Utf16ToAnsiBytes(nullptr, 3, ansi, 4), 0);
  // The exact conversion must refuse a negative length on both platforms. The other two converters
  // are checked for that only in the Linux section, because Win32 takes -1 to mean a
  // zero-terminated text.
  for (const int size : {0, -1}) {
    EXPECT_EQ(AnsiToUtf16UnitsExact("abc", size, nullptr, 0), 0);
    EXPECT_EQ(AnsiToUtf16UnitsExact("abc", size, wide, 4), 0);
  }
  EXPECT_EQ(AnsiToUtf16UnitsExact(nullptr, 3, nullptr, 0), 0);
  EXPECT_EQ(AnsiToUtf16UnitsExact(nullptr, 3, wide, 4), 0);
}

// With no buffer the capacity is ignored: 2 is too small for five characters, yet the answer is 5
// and not the 0 of a failed conversion.
TEST(PlatformCodePageTest, NullOutputIsASizeQueryWhateverTheCapacity) {
  EXPECT_EQ(AnsiToUtf16Units("hello", 5, nullptr, 2), 5);
  EXPECT_EQ(AnsiToUtf16Units("hello", 5, nullptr, 100), 5);
  EXPECT_EQ(Utf16ToAnsiBytes(u"hello", 5, nullptr, 2), 5);
  EXPECT_EQ(Utf16ToAnsiBytes(u"hello", 5, nullptr, 100), 5);
}

TEST(PlatformCodePageTest, LargerCapacityWritesOnlyTheText) {
  char16_t wide[16];
  std::fill(std::begin(wide), std::end(wide), u'#');
  ASSERT_EQ(AnsiToUtf16Units("abc", 3, wide, 16), 3);
  // Reads one unit past the text: the '#' still there shows that no terminator is added and the
  // spare room is left alone.
  EXPECT_EQ(std::u16string(wide, 4), u"abc#");
  char ansi[16];
  std::fill(std::begin(ansi), std::end(ansi), '#');
  ASSERT_EQ(Utf16ToAnsiBytes(u"abc", 3, ansi, 16), 3);
  EXPECT_EQ(std::string(ansi, 4), "abc#");
}

TEST(PlatformCodePageTest, OutputTooSmallGivesZero) {
  const std::string long_ascii(100, 'x');
  std::vector<char16_t> wide(100);
  std::vector<char> ansi(100);
  // The buffers really hold 100 units, so the capacity passed is what must stop the conversion. 0
  // is missing because it would be a size query; 99 is one short of enough.
  for (const int capacity : {1, 7, 8, 9, 50, 99}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    EXPECT_EQ(AnsiToUtf16Units(long_ascii.data(), 100, wide.data(), capacity), 0);
    const std::u16string long_wide = Widen(long_ascii);
    EXPECT_EQ(Utf16ToAnsiBytes(long_wide.data(), 100, ansi.data(), capacity), 0);
  }
}

#if !defined(_WIN32)

// ---------------------------------------------------------------------------------------------
// Linux: the ANSI code page is UTF-8

TEST(Utf8CodePageTest, ValidSequencesConvertBothWays) {
  // The first and last code point of each encoded length, and the neighbours of the surrogate
  // range. Pairs are written as units: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
  // D83D and lower ten bits 0x200 give DE00. "Mixed" is split into pieces because a hex escape
  // takes every hex digit after it, so "\xA9b" would not be two characters.
  ExpectBothDirections({
      {"TwoByteFirst", "\xC2\x80", u"\u0080"},
      {"TwoByteEAcute", "\xC3\xA9", u"\u00E9"},
      {"TwoByteLast", "\xDF\xBF", u"\u07FF"},
      {"ThreeByteFirst", "\xE0\xA0\x80", u"\u0800"},
      {"ThreeByteEuro", "\xE2\x82\xAC", u"\u20AC"},
      {"ThreeByteBeforeSurrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"ThreeByteAfterSurrogates", "\xEE\x80\x80", u"\uE000"},
      {"ThreeByteReplacementCharacter", "\xEF\xBF\xBD", u"\uFFFD"},
      {"ThreeByteNoncharacter", "\xEF\xBF\xBF", u"\uFFFF"},
      {"FourByteFirst", "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
      {"FourByteEmoji", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"FourByteLast", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"Mixed",
       "a\xC3\xA9"
       "b\xE2\x82\xAC"
       "c\xF0\x9F\x98\x80"
       "d",
       {u'a', 0x00E9, u'b', 0x20AC, u'c', 0xD83D, 0xDE00, u'd'}},
      {"ZeroBetweenNonAscii", "\xC3\xA9\0\xE2\x82\xAC"s, {0x00E9, 0x0000, 0x20AC}},
  });
}

TEST(Utf8CodePageTest, NonAsciiAtEveryOffsetAcrossBlocks) {
  // The ASCII fast path must hand over to the full decoder wherever the first non-ASCII byte
  // falls inside or after a block.
  for (const TextPair& character :
       {TextPair{"EAcute", "\xC3\xA9", u"\u00E9"}, TextPair{"Euro", "\xE2\x82\xAC", u"\u20AC"},
        TextPair{"Emoji", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}}}) {
    // The ASCII around the character always adds up to 17, so only its position changes. At offset
    // 0 it opens the text, and at 17 nothing follows it.
    for (size_t offset = 0; offset <= 17; ++offset) {
      SCOPED_TRACE(std::string(character.name) + " at " + std::to_string(offset));
      const std::string before(offset, 'a');
      const std::string after(17 - offset, 'b');
      ExpectAnsiToUtf16(before + character.ansi + after,
                        Widen(before) + character.wide + Widen(after));
      ExpectUtf16ToAnsi(Widen(before) + character.wide + Widen(after),
                        before + character.ansi + after);
    }
  }
}

TEST(Utf8CodePageTest, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  constexpr char16_t kR = 0xFFFD;
  // A truncated sequence that is valid so far counts once: E2 82 before "a" gives one replacement.
  // A byte that cannot continue the sequence starts afresh: after ED only 80 to 9F may follow, so
  // in ED A0 80 the lead stands alone and A0 and 80 are each replaced, three in all.
  const std::vector<TextPair> cases = {
      {"LoneContinuation", "\x80", {kR}},
      {"LastContinuation", "\xBF", {kR}},
      {"ContinuationsBetweenAscii",
       "a\x80\x80"
       "b",
       {u'a', kR, kR, u'b'}},
      {"OverlongNulC0", "\xC0\x80", {kR, kR}},
      {"OverlongC1", "\xC1\xBF", {kR, kR}},
      {"OverlongThreeByte", "\xE0\x80\x80", {kR, kR, kR}},
      {"OverlongThreeByteHighest", "\xE0\x9F\xBF", {kR, kR, kR}},
      {"OverlongFourByte", "\xF0\x80\x80\x80", {kR, kR, kR, kR}},
      {"OverlongFourByteHighest", "\xF0\x8F\xBF\xBF", {kR, kR, kR, kR}},
      {"EncodedHighSurrogate", "\xED\xA0\x80", {kR, kR, kR}},
      {"EncodedLowSurrogate", "\xED\xBF\xBF", {kR, kR, kR}},
      {"EncodedSurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", {kR, kR, kR, kR, kR, kR}},
      {"AboveMaximum", "\xF4\x90\x80\x80", {kR, kR, kR, kR}},
      {"LeadF5", "\xF5\x80\x80\x80", {kR, kR, kR, kR}},
      {"LeadFE", "\xFE", {kR}},
      {"LeadFF",
       "\xFF"
       "a",
       {kR, u'a'}},
      {"TruncatedTwoByteAtEnd", "a\xC3", {u'a', kR}},
      {"TruncatedTwoByteBeforeAscii",
       "\xC3"
       "a",
       {kR, u'a'}},
      {"TruncatedThreeByteAtEnd", "\xE2\x82", {kR}},
      {"TruncatedThreeByteBeforeAscii",
       "\xE2\x82"
       "a",
       {kR, u'a'}},
      {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", {kR}},
      {"TruncatedFourByteBeforeAscii",
       "\xF0\x9F"
       "x",
       {kR, u'x'}},
      {"TruncatedThenValid", "\xE2\x82\xE2\x82\xAC", {kR, 0x20AC}},
      {"LeadThenLead", "\xC3\xC3\xA9", {kR, 0x00E9}},
      {"TooManyContinuations", "\xC3\xA9\xA9", {0x00E9, kR}},
      {"InvalidSecondByteOfFour", "\xF0\x20", {kR, u' '}},
      {"InvalidInsideAsciiBlock",
       "abcd\xFF"
       "efghijkl",
       Widen("abcd") + kR + Widen("efghijkl")},
  };
  // Decoding only: the replacements would encode as EF BF BD and not as the bytes they came from.
  for (const TextPair& text : cases) {
    SCOPED_TRACE(text.name);
    ExpectAnsiToUtf16(text.ansi, text.wide);
  }
}

// The same invalid sequences, and a few inside valid text: the exact conversion refuses them in
// the size query and in a conversion with room to spare, and writes no replacement anywhere.
TEST(Utf8CodePageTest, ExactConversionRefusesEveryInvalidSequence) {
  // The fault sits at the start, in the middle or at the very end, the last case after valid text
  // with an embedded zero, so a decoder that stops checking early would be caught.
  const std::vector<std::string> cases = {
      "\x80",
      "\xC0\x80",
      "\xE0\x80\x80",
      "\xF0\x80\x80\x80",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFE",
      "a\xC3",
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xC3\xA9\xA9",
      "abcdefgh\xFFijklmn",
      "\xC3\xA9\0\xE2\x82\xAC\xE2"s,
  };
  for (const std::string& ansi : cases) {
    SCOPED_TRACE("ANSI " + Hex(ansi));
    EXPECT_EQ(AnsiToUtf16UnitsExact(ansi.data(), Size(ansi), nullptr, 0), 0);
    // UTF-8 never decodes to more units than it has bytes, so this buffer is large enough and a
    // result of 0 can only mean the text was refused.
    std::u16string output(ansi.size() + 4, u'#');
    EXPECT_EQ(AnsiToUtf16UnitsExact(ansi.data(), Size(ansi), output.data(), Size(output)), 0);
    // Looks only for U+FFFD. Valid units ahead of the fault may have been written before the
    // refusal, and the test allows that.
    EXPECT_EQ(output.find(u'\uFFFD'), std::u16string::npos);
  }
}

TEST(Utf8CodePageTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  // U+FFFD in UTF-8: one lone unit of input becomes three bytes of output.
  const std::string kR = "\xEF\xBF\xBD";
  // The ansi field is left empty and not read here; the expected bytes stand in the list below,
  // matched by index, so both lists must keep the same order.
  const std::vector<TextPair> cases = {
      {"LoneHigh", "", {0xD800}},
      {"LoneLow", "", {0xDC00}},
      {"HighAtEnd", "", {u'a', 0xDBFF}},
      {"HighBeforeAscii", "", {0xD83D, u'a'}},
      {"LowBeforeHigh", "", {0xDE00, 0xD83D}},
      {"HighHighLow", "", {0xD800, 0xD800, 0xDC00}},
      {"HighLowLow", "", {0xD800, 0xDC00, 0xDC00}},
      {"HighThenZero", "", {0xD800, 0x0000}},
      {"InsideAsciiBlock", "", {u'a', u'b', u'c', 0xDC00, u'd', u'e', u'f', u'g'}},
  };
  // In HighHighLow the first D800 is followed by another high surrogate and is replaced, while the
  // second pairs with DC00 to give U+10000, F0 90 80 80. A bad unit must not swallow the one after
  // it.
  const std::vector<std::string> expected = {
      kR,
      kR,
      "a" + kR,
      kR + "a",
      kR + kR,
      kR + "\xF0\x90\x80\x80",
      "\xF0\x90\x80\x80" + kR,
      kR + "\0"s,
      "abc" + kR + "defg",
  };
  ASSERT_EQ(cases.size(), expected.size());
  for (size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].name);
    ExpectUtf16ToAnsi(cases[index].wide, expected[index]);
  }
}

TEST(Utf8CodePageTest, NegativeSizesGiveZero) {
  char16_t wide[8];
  char ansi[8];
  // Win32 would read up to a terminator for -1; this backend has no such mode and refuses.
  EXPECT_EQ(AnsiToUtf16Units("abc", -1, nullptr, 0), 0);
  EXPECT_EQ(AnsiToUtf16Units("abc", -1, wide, 8), 0);
  EXPECT_EQ(Utf16ToAnsiBytes(u"abc", -1, nullptr, 0), 0);
  EXPECT_EQ(Utf16ToAnsiBytes(u"abc", -1, ansi, 8), 0);
  // A negative capacity with a real buffer is an error and not a size query, even though the input
  // is valid.
  EXPECT_EQ(AnsiToUtf16Units("abc", 3, wide, -1), 0);
  EXPECT_EQ(Utf16ToAnsiBytes(u"abc", 3, ansi, -1), 0);
}

bool HasUnpairedSurrogate(const std::u16string& text) {
  for (size_t index = 0; index < text.size(); ++index) {
    const char16_t unit = text[index];
    if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < text.size() && text[index + 1] >= 0xDC00 &&
        text[index + 1] <= 0xDFFF) {
      // Steps over the low half of a pair, which would otherwise be reported as lone on the next
      // pass. Any surrogate reaching the branch below has no partner.
      ++index;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Sizes with one call and converts with a second. A failure in either gives 0 and so an empty
// string, which the callers rule out or would see as a mismatch.
std::u16string ToUtf16(const std::string& ansi) {
  std::u16string wide(static_cast<size_t>(AnsiToUtf16Units(ansi.data(), Size(ansi), nullptr, 0)),
                      u'\0');
  // For an empty string the second call would have capacity 0 and only ask for the size again.
  if (!wide.empty()) {
    wide.resize(
        static_cast<size_t>(AnsiToUtf16Units(ansi.data(), Size(ansi), wide.data(), Size(wide))));
  }
  return wide;
}

// The same two calls in the other direction, with the same empty result on failure.
std::string ToAnsi(const std::u16string& wide) {
  std::string ansi(static_cast<size_t>(Utf16ToAnsiBytes(wide.data(), Size(wide), nullptr, 0)),
                   '\0');
  if (!ansi.empty()) {
    ansi.resize(
        static_cast<size_t>(Utf16ToAnsiBytes(wide.data(), Size(wide), ansi.data(), Size(ansi))));
  }
  return ansi;
}

TEST(Utf8CodePageTest, ArbitraryBytesDecodeToWellFormedUtf16) {
  // Whatever the bytes, the result has no lone surrogate, and encoding it gives UTF-8 that
  // decodes back to the same text: replacement happens once, at the first decode.
  std::mt19937 generator(20240607);
  std::uniform_int_distribution<int> length(1, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> high_byte(0x80, 0xFF);
  // Every fourth round draws from all byte values, which mixes ASCII in; the other three use only
  // 0x80 to 0xFF. The seed is fixed, so a failure comes back on the next run with the same
  // library.
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(static_cast<size_t>(length(generator)), '\0');
    for (char& value : bytes) {
      // Mostly high bytes, where the decoder's decisions are.
      value = static_cast<char>(round % 4 == 0 ? byte(generator) : high_byte(generator));
    }
    SCOPED_TRACE("ANSI " + Hex(bytes));
    const std::u16string wide = ToUtf16(bytes);
    ASSERT_FALSE(wide.empty());
    // Sequences of one to three bytes give one unit, four bytes give two, and each replacement
    // uses up at least one byte, so the text can never have more units than bytes.
    ASSERT_LE(wide.size(), bytes.size());
    ASSERT_FALSE(HasUnpairedSurrogate(wide)) << Hex(wide);
    const std::string reencoded = ToAnsi(wide);
    // Compared as UTF-16 because the bytes may differ: FF comes back as EF BF BD, yet both decode
    // to U+FFFD.
    ASSERT_EQ(Hex(ToUtf16(reencoded)), Hex(wide));
  }
}

TEST(Utf8CodePageTest, WellFormedUtf16SurvivesARoundTrip) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> length(1, 30);
  // Weighted towards the boundaries between encoding lengths and the supplementary planes.
  std::uniform_int_distribution<uint32_t> plane(0, 5);
  std::uniform_int_distribution<uint32_t> offset(0, 0xFFFF);
  std::uniform_int_distribution<uint32_t> supplementary(0x10000, 0x10FFFF);
  for (int round = 0; round < 5000; ++round) {
    std::u16string wide;
    const int characters = length(generator);
    for (int index = 0; index < characters; ++index) {
      uint32_t code_point;
      // Picks the encoded length: 0 gives one byte, 1 gives two, 2 and 3 give three, and 4 and 5
      // give four.
      switch (plane(generator)) {
        case 0:
          code_point = offset(generator) % 0x80;
          break;
        case 1:
          // 0x780 values from 0x80 end at 0x7FF, the last code point of two bytes.
          code_point = 0x80 + offset(generator) % 0x780;
          break;
        case 2:
        case 3:
          // The range 0x800 to 0xFFFF contains the surrogates, which are not characters and would
          // come back as U+FFFD, so those draws are repeated.
          do {
            code_point = 0x800 + offset(generator) % 0xF800;
          } while (code_point >= 0xD800 && code_point <= 0xDFFF);
          break;
        default:
          code_point = supplementary(generator);
          break;
      }
      if (code_point >= 0x10000) {
        // Splits the 20 bits above 0x10000 into two halves: 0x10FFFF leaves 0xFFFFF, so both
        // halves are 0x3FF and the pair is DBFF DFFF.
        wide += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
        wide += static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
      } else {
        wide += static_cast<char16_t>(code_point);
      }
    }
    SCOPED_TRACE("UTF-16 " + Hex(wide));
    const std::string ansi = ToAnsi(wide);
    // There is at least one character, U+0000 included, so an empty result can only be a failed
    // conversion.
    ASSERT_FALSE(ansi.empty());
    ASSERT_EQ(Hex(ToUtf16(ansi)), Hex(wide));
  }
}

#endif  // !_WIN32

}  // namespace
