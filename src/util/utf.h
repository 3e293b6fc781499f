// The one converter between UTF-8, UTF-16 and UTF-32 in the library and its tools. Every text
// that crosses a form goes through here, so that a given input has one meaning everywhere: two
// converters that disagree on invalid input let two different names end up as one socket.
//
// Two modes. Strict refuses any input that is not well formed (the whole conversion fails);
// names use it, since they must convert exactly or not at all. Replacing turns each invalid
// part into U+FFFD, following the Unicode "maximal subpart" practice for UTF-8 (a lead byte
// and the continuation bytes that could still have completed it are one subpart; every other
// bad byte is one of its own, so E0 80 80 gives three U+FFFD), one U+FFFD per unpaired
// surrogate in UTF-16 and per non-character value (a surrogate, or above U+10FFFF) in UTF-32.
// Zero units are characters like any other. Nothing allocates except the string forms, and
// those only for their result.
//
// Each conversion comes as a size query (how many output units the conversion writes) and a
// conversion into a caller's buffer, so callers can count first and then convert in place.
// Both return kFailed for strict input that is not well formed; the conversion also returns it
// when the output does not fit, after having written at most `capacity` units.
#ifndef SEALPIPE_UTIL_UTF_H_
#define SEALPIPE_UTIL_UTF_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace sealpipe::utf {

enum class Mode { kStrict, kReplace };

constexpr size_t kFailed = static_cast<size_t>(-1);
constexpr uint32_t kReplacementCharacter = 0xFFFD;

namespace detail {

struct Decoded {
  uint32_t code_point;
  size_t length;  // input units taken, at least 1
  bool valid;
};

// The form of a unit type: 1 (UTF-8), 2 (UTF-16) or 4 (UTF-32). wchar_t is whichever the
// platform makes it.
template <typename Unit>
constexpr size_t kFormOf = sizeof(Unit);

template <typename Unit>
constexpr bool kIsUnit = std::is_same_v<Unit, char> || std::is_same_v<Unit, char16_t> ||
                         std::is_same_v<Unit, char32_t> || std::is_same_v<Unit, wchar_t>;

// Decodes the UTF-8 sequence at the non-ASCII byte bytes[0], `available` bytes being left. An
// invalid sequence is reported with the length of its maximal subpart. The ranges allowed for
// the second byte are what rule out overlong forms, encoded surrogates and values above
// U+10FFFF, so a bad second byte already ends the subpart.
inline Decoded DecodeUtf8(const unsigned char* bytes, size_t available) noexcept {
  const unsigned char lead = bytes[0];
  size_t length;
  uint32_t code_point;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    // A continuation byte without a lead, C0/C1 (always overlong) or F5..FF.
    return {kReplacementCharacter, 1, false};
  }
  for (size_t index = 1; index < length; ++index) {
    if (index >= available || bytes[index] < low || bytes[index] > high) {
      return {kReplacementCharacter, index, false};
    }
    code_point = (code_point << 6) | (bytes[index] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length, true};
}

// Decodes the surrogate at units[0]. An unpaired one is one invalid unit: the unit after it is
// left alone, since it may begin a valid pair of its own.
template <typename Unit>
Decoded DecodeSurrogate(const Unit* units, size_t available) noexcept {
  const auto high = static_cast<uint32_t>(units[0]);
  const uint32_t low = available >= 2 ? static_cast<uint32_t>(units[1]) : 0;
  if (high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
    return {0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), 2, true};
  }
  return {kReplacementCharacter, 1, false};
}

template <typename Unit>
Decoded Decode(const Unit* units, size_t available) noexcept {
  if constexpr (kFormOf<Unit> == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(units);
    if (bytes[0] < 0x80) return {bytes[0], 1, true};
    return DecodeUtf8(bytes, available);
  } else if constexpr (kFormOf<Unit> == 2) {
    const auto unit = static_cast<uint32_t>(units[0]);
    if (unit < 0xD800 || unit > 0xDFFF) return {unit, 1, true};
    return DecodeSurrogate(units, available);
  } else {
    const auto value = static_cast<uint32_t>(units[0]);
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return {kReplacementCharacter, 1, false};
    }
    return {value, 1, true};
  }
}

template <typename Unit>
constexpr size_t EncodedLength(uint32_t code_point) noexcept {
  if constexpr (kFormOf<Unit> == 1) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  } else if constexpr (kFormOf<Unit> == 2) {
    return code_point < 0x10000 ? 1 : 2;
  } else {
    return 1;
  }
}

template <typename Unit>
void Encode(uint32_t code_point, Unit* out) noexcept {
  if constexpr (kFormOf<Unit> == 1) {
    if (code_point < 0x80) {
      out[0] = static_cast<Unit>(code_point);
    } else if (code_point < 0x800) {
      out[0] = static_cast<Unit>(0xC0 | (code_point >> 6));
      out[1] = static_cast<Unit>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out[0] = static_cast<Unit>(0xE0 | (code_point >> 12));
      out[1] = static_cast<Unit>(0x80 | ((code_point >> 6) & 0x3F));
      out[2] = static_cast<Unit>(0x80 | (code_point & 0x3F));
    } else {
      out[0] = static_cast<Unit>(0xF0 | (code_point >> 18));
      out[1] = static_cast<Unit>(0x80 | ((code_point >> 12) & 0x3F));
      out[2] = static_cast<Unit>(0x80 | ((code_point >> 6) & 0x3F));
      out[3] = static_cast<Unit>(0x80 | (code_point & 0x3F));
    }
  } else if constexpr (kFormOf<Unit> == 2) {
    if (code_point < 0x10000) {
      out[0] = static_cast<Unit>(code_point);
    } else {
      out[0] = static_cast<Unit>(0xD800 + ((code_point - 0x10000) >> 10));
      out[1] = static_cast<Unit>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    }
  } else {
    out[0] = static_cast<Unit>(code_point);
  }
}

// The length of the run of ASCII units at the start of `units`, looked at eight bytes at a
// time: pipe names, credentials and most payloads are all ASCII, and this skips the per-unit
// decisions for them. memcpy keeps the wide reads free of alignment and aliasing faults.
template <typename Unit>
size_t AsciiRun(const Unit* units, size_t size) noexcept {
  size_t run = 0;
  if constexpr (kFormOf<Unit> <= 2) {
    constexpr size_t kBlockUnits = 8 / sizeof(Unit);
    constexpr uint64_t kMask = kFormOf<Unit> == 1 ? 0x8080808080808080ull : 0xFF80FF80FF80FF80ull;
    while (size - run >= kBlockUnits) {
      uint64_t block;
      std::memcpy(&block, units + run, sizeof(block));
      if ((block & kMask) != 0) break;
      run += kBlockUnits;
    }
  }
  while (run < size &&
         static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(units[run])) < 0x80) {
    ++run;
  }
  return run;
}

// The one conversion loop. With `out` null only counts.
template <typename Out, typename In>
size_t Transcode(const In* in, size_t size, Out* out, size_t capacity, Mode mode) noexcept {
  static_assert(kIsUnit<In> && kIsUnit<Out>, "units are char, char16_t, char32_t or wchar_t");
  size_t read = 0;
  size_t written = 0;
  while (read < size) {
    const size_t run = AsciiRun(in + read, size - read);
    if (out != nullptr) {
      if (capacity - written < run) return kFailed;
      for (size_t index = 0; index < run; ++index) {
        out[written + index] = static_cast<Out>(in[read + index]);
      }
    }
    read += run;
    written += run;
    if (read == size) break;
    const Decoded decoded = Decode(in + read, size - read);
    if (!decoded.valid && mode == Mode::kStrict) return kFailed;
    read += decoded.length;
    const size_t needed = EncodedLength<Out>(decoded.code_point);
    if (out != nullptr) {
      if (capacity - written < needed) return kFailed;
      Encode(decoded.code_point, out + written);
    }
    written += needed;
  }
  return written;
}

}  // namespace detail

// Generic forms, for any pair of unit types (char is UTF-8, char16_t UTF-16, char32_t UTF-32,
// wchar_t whichever of the last two the platform has).
template <typename Out, typename In>
size_t TranscodedSize(std::basic_string_view<In> in, Mode mode) noexcept {
  return detail::Transcode<Out>(in.data(), in.size(), static_cast<Out*>(nullptr), 0, mode);
}

template <typename Out, typename In>
size_t Transcode(std::basic_string_view<In> in, Out* out, size_t capacity, Mode mode) noexcept {
  if (out == nullptr) return kFailed;
  return detail::Transcode<Out>(in.data(), in.size(), out, capacity, mode);
}

// Replaces `*out` with the converted text. Returns false for strict input that is not well
// formed, or when the result cannot be allocated; `*out` is then empty.
template <typename Out, typename In>
bool Transcode(std::basic_string_view<In> in, std::basic_string<Out>* out, Mode mode) noexcept {
  out->clear();
  const size_t needed = TranscodedSize<Out>(in, mode);
  if (needed == kFailed) return false;
  try {
    out->resize(needed);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  if (needed != 0) detail::Transcode<Out>(in.data(), in.size(), &(*out)[0], needed, mode);
  return true;
}

// The named conversions the library uses.

inline size_t Utf8ToUtf16Size(std::string_view utf8, Mode mode) noexcept {
  return TranscodedSize<char16_t>(utf8, mode);
}
inline size_t Utf8ToUtf16(std::string_view utf8, char16_t* out, size_t capacity,
                          Mode mode) noexcept {
  return Transcode(utf8, out, capacity, mode);
}
inline bool Utf8ToUtf16(std::string_view utf8, std::u16string* utf16, Mode mode) noexcept {
  return Transcode(utf8, utf16, mode);
}

inline size_t Utf16ToUtf8Size(std::u16string_view utf16, Mode mode) noexcept {
  return TranscodedSize<char>(utf16, mode);
}
inline size_t Utf16ToUtf8(std::u16string_view utf16, char* out, size_t capacity,
                          Mode mode) noexcept {
  return Transcode(utf16, out, capacity, mode);
}
inline bool Utf16ToUtf8(std::u16string_view utf16, std::string* utf8, Mode mode) noexcept {
  return Transcode(utf16, utf8, mode);
}

// A pipe name's file name: an unpaired surrogate has no UTF-8 form, and replacing it would give
// two different names one socket, so such a name has none.
inline bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string* utf8) noexcept {
  return Transcode(utf16, utf8, Mode::kStrict);
}

inline bool Utf32ToUtf16(std::u32string_view utf32, std::u16string* utf16, Mode mode) noexcept {
  return Transcode(utf32, utf16, mode);
}

// std::wstring as it is on the platform (UTF-32 on Linux, UTF-16 on Windows) to UTF-16.
inline bool WideToUtf16(std::wstring_view wide, std::u16string* utf16, Mode mode) noexcept {
  return Transcode(wide, utf16, mode);
}

}  // namespace sealpipe::utf

#endif  // SEALPIPE_UTIL_UTF_H_
