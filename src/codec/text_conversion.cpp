#include "codec/text_conversion.h"

#include <cstring>
#include <limits>

#include "codec/message_limits.h"
#include "platform/platform.h"
#include "util/utf.h"

namespace sealpipe {
namespace {

// The sealed form of a text is the little-endian byte image of its units. On a little-endian
// host (every Windows target, and the Linux ones we build for) that is the text's own memory,
// which spares a copy of every payload on the way in and out.
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndianHost = false;
#else
constexpr bool kLittleEndianHost = true;
#endif

// Cuts `text` at its first zero: the code-page conversions end a text there.
template <typename String>
void CutAtFirstZero(String& text) {
  const size_t zero = text.find(typename String::value_type{0});
  if (zero != String::npos) text.resize(zero);
}

// Units of an opened text go to the code page a slice at a time, through a buffer of real
// char16_t: the opened bytes need not be aligned for them, nor in the host's order. A slice
// never ends between the halves of a surrogate pair, which the code page takes as one character.
constexpr size_t kSliceUnits = 4096;

template <typename UseSlice>
bool ForEachSlice(const uint8_t* bytes, size_t units, UseSlice&& use_slice) {
  char16_t slice[kSliceUnits];
  size_t done = 0;
  while (done < units) {
    size_t count = units - done < kSliceUnits ? units - done : kSliceUnits;
    const uint8_t* from = bytes + 2 * done;
    if constexpr (kLittleEndianHost) {
      std::memcpy(slice, from, count * 2);
    } else {
      for (size_t i = 0; i < count; ++i) {
        slice[i] = static_cast<char16_t>(from[2 * i] | (from[2 * i + 1] << 8));
      }
    }
    const char16_t last = slice[count - 1];
    if (done + count < units && count > 1 && last >= 0xD800 && last <= 0xDBFF) --count;
    if (!use_slice(slice, static_cast<int>(count))) return false;
    done += count;
  }
  return true;
}

}  // namespace

Blob ProtectText(const std::u16string& text) noexcept {
  Blob sealed;
  AppendProtectedText(text, sealed);
  // Returned by name, not through ?:, which would copy the whole sealed payload.
  return sealed;
}

bool AppendProtectedText(const std::u16string& text, Blob& sealed) noexcept {
  if (text.empty()) return true;
  constexpr size_t kMaxUnits = std::numeric_limits<uint32_t>::max() / 2;
  if (text.size() > kMaxUnits) return false;
  const uint32_t size = static_cast<uint32_t>(text.size() * 2);
  if constexpr (kLittleEndianHost) {
    return platform::AppendSealedForCurrentUser(reinterpret_cast<const uint8_t*>(text.data()), size,
                                                sealed);
  } else {
    try {
      Blob plain(size);
      for (size_t i = 0; i < text.size(); ++i) {
        plain[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        plain[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
      }
      return platform::AppendSealedForCurrentUser(plain.data(), size, sealed);
    } catch (...) {
      return false;
    }
  }
}

bool AppendProtectedUnits(size_t units, UnitsWriter write_units, void* context,
                          Blob& sealed) noexcept {
  if (units == 0) return true;
  if (units > std::numeric_limits<uint32_t>::max() / 2) return false;
  const size_t start = sealed.size();
  // Where the sealing wants the text, or one byte on where that place is not aligned for its
  // units (the buffer itself is); Linux's sealing then moves it the one byte as it seals.
  size_t plain_start = start + platform::SealingHeadroom();
  plain_start += plain_start % alignof(char16_t);
  try {
    sealed.resize(plain_start + units * 2);
  } catch (...) {
    return false;
  }
  char16_t* const out = reinterpret_cast<char16_t*>(sealed.data() + plain_start);
  if (!write_units(context, out, units)) {
    sealed.resize(start);
    return false;
  }
  if constexpr (!kLittleEndianHost) {
    for (size_t i = 0; i < units; ++i) {
      const char16_t unit = out[i];
      uint8_t* const bytes = sealed.data() + plain_start + 2 * i;
      bytes[0] = static_cast<uint8_t>(unit & 0xFF);
      bytes[1] = static_cast<uint8_t>(unit >> 8);
    }
  }
  return platform::SealInPlaceForCurrentUser(sealed, start, plain_start);
}

std::u16string UnprotectText(const uint8_t* data, uint32_t size) noexcept {
  std::u16string text;
  TryUnprotectText(data, size, text);
  return text;
}

bool TryUnprotectText(const uint8_t* data, uint32_t size, std::u16string& text) noexcept {
  Blob opened;
  return TryUnprotectText(data, size, text, opened);
}

bool TryUnprotectText(const uint8_t* data, uint32_t size, std::u16string& text,
                      Blob& opened) noexcept {
  text.clear();
  if (size == 0) return true;
  if (data == nullptr) return false;
  try {
    if (!platform::OpenForCurrentUser(data, size, opened)) return false;
    // An odd trailing byte is dropped; zero units stay in the text.
    const size_t units = opened.size() / 2;
    text.resize(units);
    if constexpr (kLittleEndianHost) {
      if (units != 0) std::memcpy(&text[0], opened.data(), units * 2);
    } else {
      for (size_t i = 0; i < units; ++i) {
        text[i] = static_cast<char16_t>(opened[2 * i] | (opened[2 * i + 1] << 8));
      }
    }
    return true;
  } catch (...) {
    text.clear();
    return false;
  }
}

namespace {

// The bytes one slice of units takes in `encoding`, written at `out` when it is not null (with
// room for `capacity`): the ANSI code page's conversion, or UTF-8 with U+FFFD for an unpaired
// surrogate. 0 on failure.
int SliceBytes(const char16_t* slice, int count, char* out, int capacity,
               TextEncoding encoding) noexcept {
  if (encoding == TextEncoding::kAnsi) {
    return platform::Utf16ToAnsiBytes(slice, count, out, out == nullptr ? 0 : capacity);
  }
  const std::u16string_view units(slice, static_cast<size_t>(count));
  const size_t bytes = out == nullptr ? utf::Utf16ToUtf8Size(units, utf::Mode::kReplace)
                                      : utf::Utf16ToUtf8(units, out, static_cast<size_t>(capacity),
                                                         utf::Mode::kReplace);
  return bytes > static_cast<size_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(bytes);
}

}  // namespace

bool Utf16LeToAnsiWhole(const uint8_t* units, size_t size, std::string& ansi) noexcept {
  return Utf16LeToTextWhole(units, size, ansi, TextEncoding::kAnsi);
}

bool Utf16LeToTextWhole(const uint8_t* units, size_t size, std::string& ansi,
                        TextEncoding encoding) noexcept {
  ansi.clear();
  const size_t unit_count = size / 2;
  if (unit_count == 0) return true;
  // One pass: each slice is converted into room for the most its units can take, then appended.
  // The text is reserved for its usual size, a byte a unit; a text that turns out larger has
  // the rest sized once, so that it still grows only once and to its exact size.
  char converted[kSliceUnits * kMaxBytesPerUnit];
  try {
    ansi.reserve(unit_count);
    size_t done = 0;
    const bool whole = ForEachSlice(units, unit_count, [&](const char16_t* slice, int count) {
      const int bytes =
          SliceBytes(slice, count, converted, static_cast<int>(sizeof(converted)), encoding);
      if (bytes <= 0) return false;
      done += static_cast<size_t>(count);
      if (ansi.capacity() - ansi.size() < static_cast<size_t>(bytes)) {
        size_t rest = 0;
        const bool sized = ForEachSlice(
            units + 2 * done, unit_count - done, [&rest, encoding](const char16_t* next, int n) {
              const int next_bytes = SliceBytes(next, n, nullptr, 0, encoding);
              rest += next_bytes > 0 ? static_cast<size_t>(next_bytes) : 0;
              return next_bytes > 0;
            });
        if (!sized) return false;
        ansi.reserve(ansi.size() + static_cast<size_t>(bytes) + rest);
      }
      ansi.append(converted, static_cast<size_t>(bytes));
      return true;
    });
    if (whole) return true;
  } catch (...) {
  }
  ansi.clear();
  return false;
}

bool TryUnprotectTextTo(uint8_t* data, uint32_t size, std::string& text,
                        TextEncoding encoding) noexcept {
  text.clear();
  if (size == 0) return true;
  if (data == nullptr) return false;
  struct Target {
    std::string* text;
    TextEncoding encoding;
  } target{&text, encoding};
  return platform::OpenInPlaceForCurrentUser(
      data, size,
      [](void* context, const uint8_t* opened, uint32_t opened_size) {
        const Target& into = *static_cast<const Target*>(context);
        Utf16LeToTextWhole(opened, opened_size, *into.text, into.encoding);
      },
      &target);
}

bool TryUnprotectTextToAnsi(uint8_t* data, uint32_t size, std::string& ansi) noexcept {
  return TryUnprotectTextTo(data, size, ansi, TextEncoding::kAnsi);
}

// Both code-page conversions ask the platform for the size first, then convert straight into
// the result. A failed allocation (std::bad_alloc) gives an empty result, like any failure.
std::u16string AnsiToWideWhole(std::string_view ansi, size_t max_units) noexcept {
  if (ansi.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  const int ansi_size = static_cast<int>(ansi.size());
  const int needed = platform::AnsiToUtf16Units(ansi.data(), ansi_size, nullptr, 0);
  if (needed <= 0 || static_cast<size_t>(needed) > max_units) return {};
  try {
    std::u16string text(static_cast<size_t>(needed), u'\0');
    const int written = platform::AnsiToUtf16Units(ansi.data(), ansi_size, &text[0], needed);
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return text;
  } catch (...) {
    return {};
  }
}

std::u16string AnsiToWideWhole(std::string_view ansi) noexcept {
  return AnsiToWideWhole(ansi, std::numeric_limits<size_t>::max());
}

bool AnsiToWideExact(const char* ansi, std::u16string* wide) noexcept {
  wide->clear();
  if (ansi == nullptr) return false;
  const size_t size = std::strlen(ansi);
  if (size == 0) return true;
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const int ansi_size = static_cast<int>(size);
  const int needed = platform::AnsiToUtf16UnitsExact(ansi, ansi_size, nullptr, 0);
  if (needed <= 0) return false;
  try {
    wide->resize(static_cast<size_t>(needed));
  } catch (...) {
    return false;
  }
  const int written = platform::AnsiToUtf16UnitsExact(ansi, ansi_size, &(*wide)[0], needed);
  if (written != needed) {
    wide->clear();
    return false;
  }
  return true;
}

std::string WideToAnsiWhole(const std::u16string& text) noexcept {
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  const int text_size = static_cast<int>(text.size());
  const int needed = platform::Utf16ToAnsiBytes(text.data(), text_size, nullptr, 0);
  if (needed <= 0) return {};
  try {
    std::string ansi(static_cast<size_t>(needed), '\0');
    const int written = platform::Utf16ToAnsiBytes(text.data(), text_size, &ansi[0], needed);
    ansi.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return ansi;
  } catch (...) {
    return {};
  }
}

std::u16string AnsiToWide(std::string_view ansi) noexcept {
  std::u16string text = AnsiToWideWhole(ansi);
  CutAtFirstZero(text);
  return text;
}

std::string WideToAnsi(const std::u16string& text) noexcept {
  std::string ansi = WideToAnsiWhole(text);
  CutAtFirstZero(ansi);
  return ansi;
}

}  // namespace sealpipe
