// The ANSI code page of the Linux backend is UTF-8. Both directions follow the sizing rule of
// MultiByteToWideChar: a query without an output buffer returns the count a conversion would
// write, and a conversion that does not fit fails with 0 rather than writing a cut text.
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr int64_t kDoesNotFit = -1;

// Eight bytes at a time are enough to skip the per-byte work on the ASCII texts that make up
// nearly every message (pipe names, credentials, most payloads).
constexpr size_t kAsciiBlockBytes = 8;
constexpr size_t kAsciiBlockUnits = 4;

bool IsAsciiBlock(const unsigned char* bytes) noexcept {
  uint64_t block;
  std::memcpy(&block, bytes, sizeof(block));
  return (block & 0x8080808080808080ull) == 0;
}

bool IsAsciiBlock(const char16_t* units) noexcept {
  uint64_t block;
  std::memcpy(&block, units, sizeof(block));
  return (block & 0xFF80FF80FF80FF80ull) == 0;
}

struct DecodedCharacter {
  uint32_t code_point;
  size_t length;
};

// Decodes the sequence starting at the non-ASCII byte `bytes[0]`, `available` bytes being left.
// Invalid input yields U+FFFD for its maximal subpart (the longest prefix that could still have
// begun a valid sequence), so one bad byte never swallows the valid characters after it. The
// ranges allowed for the second byte are what rule out overlong forms, UTF-16 surrogates and
// code points above U+10FFFF.
DecodedCharacter DecodeSequence(const unsigned char* bytes, size_t available) noexcept {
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
    return {kReplacementCharacter, 1};
  }
  for (size_t index = 1; index < length; ++index) {
    if (index >= available || bytes[index] < low || bytes[index] > high) {
      return {kReplacementCharacter, index};
    }
    code_point = (code_point << 6) | (bytes[index] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length};
}

// UTF-8 to UTF-16. With kStore false only counts. Returns the unit count, or kDoesNotFit.
template <bool kStore>
int64_t DecodeUtf8(const unsigned char* bytes, size_t size, char16_t* units,
                   size_t capacity) noexcept {
  size_t read = 0;
  size_t written = 0;
  while (read < size) {
    while (size - read >= kAsciiBlockBytes && IsAsciiBlock(bytes + read)) {
      if constexpr (kStore) {
        if (capacity - written < kAsciiBlockBytes) {
          return kDoesNotFit;
        }
        for (size_t index = 0; index < kAsciiBlockBytes; ++index) {
          units[written + index] = bytes[read + index];
        }
      }
      read += kAsciiBlockBytes;
      written += kAsciiBlockBytes;
    }
    if (read == size) {
      break;
    }
    uint32_t code_point = bytes[read];
    if (code_point < 0x80) {
      ++read;
    } else {
      const DecodedCharacter decoded = DecodeSequence(bytes + read, size - read);
      code_point = decoded.code_point;
      read += decoded.length;
    }
    const size_t needed = code_point >= 0x10000 ? 2 : 1;
    if constexpr (kStore) {
      if (capacity - written < needed) {
        return kDoesNotFit;
      }
      if (needed == 2) {
        const uint32_t offset = code_point - 0x10000;
        units[written] = static_cast<char16_t>(0xD800 + (offset >> 10));
        units[written + 1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
      } else {
        units[written] = static_cast<char16_t>(code_point);
      }
    }
    written += needed;
  }
  return static_cast<int64_t>(written);
}

// UTF-16 to UTF-8. With kStore false only counts. Returns the byte count, or kDoesNotFit.
template <bool kStore>
int64_t EncodeUtf8(const char16_t* units, size_t size, unsigned char* bytes,
                   size_t capacity) noexcept {
  size_t read = 0;
  size_t written = 0;
  while (read < size) {
    while (size - read >= kAsciiBlockUnits && IsAsciiBlock(units + read)) {
      if constexpr (kStore) {
        if (capacity - written < kAsciiBlockUnits) {
          return kDoesNotFit;
        }
        for (size_t index = 0; index < kAsciiBlockUnits; ++index) {
          bytes[written + index] = static_cast<unsigned char>(units[read + index]);
        }
      }
      read += kAsciiBlockUnits;
      written += kAsciiBlockUnits;
    }
    if (read == size) {
      break;
    }
    uint32_t code_point = units[read++];
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      if (code_point <= 0xDBFF && read < size && units[read] >= 0xDC00 && units[read] <= 0xDFFF) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[read++] - 0xDC00u);
      } else {
        // A low surrogate first, or a high one not followed by a low one: the next unit is left
        // alone, since it may begin a valid pair of its own.
        code_point = kReplacementCharacter;
      }
    }
    const size_t needed = code_point < 0x80      ? 1
                          : code_point < 0x800   ? 2
                          : code_point < 0x10000 ? 3
                                                 : 4;
    if constexpr (kStore) {
      if (capacity - written < needed) {
        return kDoesNotFit;
      }
      unsigned char* out = bytes + written;
      switch (needed) {
        case 1:
          out[0] = static_cast<unsigned char>(code_point);
          break;
        case 2:
          out[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
          out[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
          break;
        case 3:
          out[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
          out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
          out[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
          break;
        default:
          out[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
          out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
          out[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
          out[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
          break;
      }
    }
    written += needed;
  }
  return static_cast<int64_t>(written);
}

// Turns a count into the contract's int result: 0 for "does not fit" and for a count beyond
// int (three bytes a unit can exceed it for the largest inputs).
int ToResult(int64_t count) noexcept {
  return count < 0 || count > INT_MAX ? 0 : static_cast<int>(count);
}

}  // namespace

int AnsiToUtf16Units(const char* ansi, int ansi_size, char16_t* wide, int wide_capacity) noexcept {
  if (ansi == nullptr || ansi_size <= 0 || wide_capacity < 0) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(ansi);
  const auto size = static_cast<size_t>(ansi_size);
  if (wide == nullptr || wide_capacity == 0) {
    return ToResult(DecodeUtf8<false>(bytes, size, nullptr, 0));
  }
  return ToResult(DecodeUtf8<true>(bytes, size, wide, static_cast<size_t>(wide_capacity)));
}

int Utf16ToAnsiBytes(const char16_t* wide, int wide_size, char* ansi, int ansi_capacity) noexcept {
  if (wide == nullptr || wide_size <= 0 || ansi_capacity < 0) {
    return 0;
  }
  const auto size = static_cast<size_t>(wide_size);
  if (ansi == nullptr || ansi_capacity == 0) {
    return ToResult(EncodeUtf8<false>(wide, size, nullptr, 0));
  }
  return ToResult(EncodeUtf8<true>(wide, size, reinterpret_cast<unsigned char*>(ansi),
                                   static_cast<size_t>(ansi_capacity)));
}

}  // namespace sealpipe::platform
