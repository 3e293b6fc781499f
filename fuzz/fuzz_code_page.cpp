// Code-page conversion under arbitrary text. The input is taken once as ANSI bytes (UTF-8 on
// Linux) and once as little-endian UTF-16 units. Checked against a strict UTF-8 reading written
// here: the sizing rule (the count a query returns is the count a conversion writes, and a
// buffer one short is never overrun), the U+FFFD replacement, and round trips. Output buffers
// are heap blocks of exactly the capacity passed, so ASan sees a single unit written too many.
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/text_conversion.h"
#include "fuzz_support.h"
#include "platform/platform.h"

namespace {

namespace platform = sealpipe::platform;

using sealpipe::fuzz::Require;

constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendCodePoint(uint32_t code_point, std::u16string& units) {
  if (code_point >= 0x10000) {
    units.push_back(static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
  } else {
    units.push_back(static_cast<char16_t>(code_point));
  }
}

// Strict UTF-8 (shortest forms only, no surrogates, nothing above U+10FFFF) as UTF-16; nothing
// when any sequence is invalid.
std::optional<std::u16string> DecodeStrictUtf8(std::string_view bytes) {
  std::u16string units;
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    size_t length = 0;
    uint32_t minimum = 0;
    uint32_t code_point = 0;
    if (lead < 0x80) {
      length = 1;
      code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      minimum = 0x80;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      minimum = 0x800;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      minimum = 0x10000;
      code_point = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (bytes.size() - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t trail = static_cast<uint8_t>(bytes[i + k]);
      if ((trail & 0xC0) != 0x80) return std::nullopt;
      code_point = (code_point << 6) | (trail & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return std::nullopt;
    }
    AppendCodePoint(code_point, units);
    i += length;
  }
  return units;
}

// The units with every unpaired surrogate replaced by U+FFFD, pairs kept.
std::u16string ReplaceUnpairedSurrogates(std::u16string_view units) {
  std::u16string result;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (IsHighSurrogate(unit) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      result.push_back(unit);
      result.push_back(units[++i]);
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      result.push_back(kReplacement);
    } else {
      result.push_back(unit);
    }
  }
  return result;
}

bool IsWellFormedUtf16(std::u16string_view units) {
  return ReplaceUnpairedSurrogates(units) == units;
}

template <typename Text>
Text UpToFirstZero(const Text& text) {
  return text.substr(0, text.find(typename Text::value_type{0}));
}

// A conversion into `capacity` units or bytes, through a heap block of exactly that size.
template <typename Unit, typename Convert>
std::basic_string<Unit> ConvertInto(int capacity, Convert convert, int* written) {
  std::unique_ptr<Unit[]> block(new Unit[static_cast<size_t>(capacity)]);
  *written = convert(block.get(), capacity);
  Require(*written >= 0 && *written <= capacity);
  return std::basic_string<Unit>(block.get(), static_cast<size_t>(*written));
}

// The sizing rule shared by both directions. Returns the full conversion.
template <typename Unit, typename Convert>
std::basic_string<Unit> CheckSizingRule(int needed, Convert convert) {
  int written = 0;
  const std::basic_string<Unit> full = ConvertInto<Unit>(needed, convert, &written);
  Require(written == needed);
  if (needed > 1) {
    // Too small by one: fails, or writes a prefix of the full text, never past the end.
    const std::basic_string<Unit> cut = ConvertInto<Unit>(needed - 1, convert, &written);
    Require(full.compare(0, cut.size(), cut) == 0);
  }
  const std::basic_string<Unit> roomy = ConvertInto<Unit>(needed + 3, convert, &written);
  Require(written == needed && roomy == full);
  return full;
}

void CheckAnsiBytes(std::string_view ansi) {
  const int size = static_cast<int>(ansi.size());
  const int needed = platform::AnsiToUtf16Units(ansi.data(), size, nullptr, 0);
  if (ansi.empty()) {
    Require(needed == 0);
    Require(sealpipe::AnsiToWide(ansi).empty());
    return;
  }
  // Every byte gives at most one unit (four bytes give a surrogate pair), and none gives none.
  Require(needed >= 1 && needed <= size);
  const std::u16string wide = CheckSizingRule<char16_t>(needed, [&](char16_t* out, int capacity) {
    return platform::AnsiToUtf16Units(ansi.data(), size, out, capacity);
  });
  Require(IsWellFormedUtf16(wide));
  if (const std::optional<std::u16string> strict = DecodeStrictUtf8(ansi)) {
    Require(wide == *strict);
  } else {
    Require(wide.find(kReplacement) != std::u16string::npos);
  }

  const std::u16string converted = sealpipe::AnsiToWide(ansi);
  Require(converted == UpToFirstZero(wide));
  // The text comes back unchanged through the other direction: the decoder never produces an
  // unpaired surrogate, so nothing is replaced on the way.
  const std::string back = sealpipe::WideToAnsi(converted);
  Require(sealpipe::AnsiToWide(back) == converted);
  if (DecodeStrictUtf8(ansi)) Require(back == UpToFirstZero(std::string(ansi)));
}

void CheckUtf16Units(std::u16string_view wide) {
  const int size = static_cast<int>(wide.size());
  const int needed = platform::Utf16ToAnsiBytes(wide.data(), size, nullptr, 0);
  if (wide.empty()) {
    Require(needed == 0);
    Require(sealpipe::WideToAnsi(std::u16string()).empty());
    return;
  }
  Require(needed >= 1 && static_cast<int64_t>(needed) <= 3 * static_cast<int64_t>(size));
  const std::string ansi = CheckSizingRule<char>(needed, [&](char* out, int capacity) {
    return platform::Utf16ToAnsiBytes(wide.data(), size, out, capacity);
  });
  const std::optional<std::u16string> decoded = DecodeStrictUtf8(ansi);
  Require(decoded.has_value());
  Require(*decoded == ReplaceUnpairedSurrogates(wide));

  const std::u16string text(wide);
  const std::string converted = sealpipe::WideToAnsi(text);
  Require(converted == UpToFirstZero(ansi));
  Require(sealpipe::AnsiToWide(converted) == ReplaceUnpairedSurrogates(UpToFirstZero(text)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT_MAX / 4) return 0;
  CheckAnsiBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  CheckUtf16Units(units);
  return 0;
}
