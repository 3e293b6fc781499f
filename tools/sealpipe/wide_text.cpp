// ANSI code page to std::wstring and back, for the context-menu client's interface.
#include "wide_text.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sealpipe::cli {

#if defined(_WIN32)
// Converts text between narrow and wide strings, with one pair of functions for Windows and one
// for other systems. The Windows pair asks the system twice, first for the size and then for the
// text, and returns an empty string when measuring fails. The other pair decodes and encodes UTF-8
// by hand, one wchar_t per code point. Callers get no error from either pair.
std::wstring AnsiToWide(const std::string& ansi) {
  if (ansi.empty()) return std::wstring();
  const int size = static_cast<int>(ansi.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, &wide[0], units);
  return wide;
}

std::string WideToAnsi(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int units = static_cast<int>(wide.size());
  // The last two nulls let the system put its default character where the code page has no match,
  // without telling us.
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string ansi(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), units, &ansi[0], size, nullptr, nullptr);
  return ansi;
}
#else
// The ANSI code page is UTF-8 here, and wchar_t holds code points. A malformed sequence, a
// surrogate or an overlong form becomes U+FFFD, as the library's own conversion does.
std::wstring AnsiToWide(const std::string& utf8) {
  std::wstring wide;
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length = 0;
    uint32_t code = 0;
    // Lowest code point that needs this length. C0 80 decodes to 0, below 0x80, and is rejected as
    // overlong.
    uint32_t smallest = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
      smallest = 0x10000;
    }
    size_t taken = 1;
    bool valid = length != 0 && i + length <= utf8.size();
    for (; valid && taken < length; ++taken) {
      const auto next = static_cast<unsigned char>(utf8[i + taken]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      valid = false;
    }
    wide.push_back(valid ? static_cast<wchar_t>(code) : L'\uFFFD');
    // A byte that breaks a sequence is not skipped but read again as a lead: E2 82 41 gives one
    // U+FFFD, then "A". A sequence cut off by the end advances one byte at a time.
    i += valid ? length : taken;
  }
  return wide;
}

std::string WideToAnsi(const std::wstring& wide) {
  std::string utf8;
  for (const wchar_t unit : wide) {
    const auto code = static_cast<uint32_t>(unit);
    if (code < 0x80) {
      utf8.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // The reverse split: 0x20AC becomes E2 82 AC.
      utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return utf8;
}
#endif

}  // namespace sealpipe::cli
