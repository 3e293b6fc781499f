#include "codec/text_conversion.h"

#include <limits>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace sealpipe {

Blob ProtectText(const std::u16string& text) noexcept {
  if (text.empty()) return {};
  // The sealed form is the little-endian byte image of the units, whatever the host order.
  constexpr size_t kMaxUnits = std::numeric_limits<uint32_t>::max() / 2;
  if (text.size() > kMaxUnits) return {};
  try {
    Blob plain(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
      plain[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
      plain[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    Blob sealed;
    // Returned by name, not through ?:, which would copy the whole sealed payload.
    if (!platform::SealForCurrentUser(plain.data(), static_cast<uint32_t>(plain.size()), sealed)) {
      return {};
    }
    return sealed;
  } catch (...) {
    return {};
  }
}

std::u16string UnprotectText(const uint8_t* data, uint32_t size) noexcept {
  if (size == 0 || data == nullptr) return {};
  try {
    Blob opened;
    if (!platform::OpenForCurrentUser(data, size, opened)) return {};
    std::u16string text;
    if (opened.size() > 1) {
      const size_t units = opened.size() / 2;
      text.resize(units);
      for (size_t i = 0; i < units; ++i) {
        text[i] = static_cast<char16_t>(opened[2 * i] | (opened[2 * i + 1] << 8));
      }
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::u16string AnsiToWide(std::string_view ansi) noexcept {
  if (ansi.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  const int ansi_size = static_cast<int>(ansi.size());
  const int needed = platform::AnsiToUtf16Units(ansi.data(), ansi_size, nullptr, 0);
  if (needed <= 0) return {};
  std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[static_cast<size_t>(needed) + 1]);
  if (!buffer) return {};
  const int written = platform::AnsiToUtf16Units(ansi.data(), ansi_size, buffer.get(), needed);
  buffer[written > 0 ? written : 0] = u'\0';
  try {
    return std::u16string(buffer.get());
  } catch (...) {
    return {};
  }
}

std::string WideToAnsi(const std::u16string& text) noexcept {
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  const int text_size = static_cast<int>(text.size());
  const int needed = platform::Utf16ToAnsiBytes(text.data(), text_size, nullptr, 0);
  if (needed <= 0) return {};
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(needed) + 1]);
  if (!buffer) return {};
  const int written = platform::Utf16ToAnsiBytes(text.data(), text_size, buffer.get(), needed);
  buffer[written > 0 ? written : 0] = '\0';
  try {
    return std::string(buffer.get());
  } catch (...) {
    return {};
  }
}

}  // namespace sealpipe
