// Sealed text and code-page conversion. None of these report errors: every failure, and every
// empty input, gives an empty result, which callers treat as absent.
#ifndef SEALPIPE_CODEC_TEXT_CONVERSION_H_
#define SEALPIPE_CODEC_TEXT_CONVERSION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sealpipe {

using Blob = std::vector<uint8_t>;

// Seals the UTF-16LE units of `text` (no terminator) for the current user account.
Blob ProtectText(const std::u16string& text) noexcept;

// Opens `size` sealed bytes. Zero units stay in the text; an odd trailing byte is dropped.
std::u16string UnprotectText(const uint8_t* data, uint32_t size) noexcept;
// The same, telling a blob that does not open (false, `text` empty) from one that opens to an
// empty text. Zero bytes are no blob at all and open to an empty text.
bool TryUnprotectText(const uint8_t* data, uint32_t size, std::u16string& text) noexcept;

// ANSI code page -> UTF-16, and back. The result stops at the first zero unit or byte.
// Characters the code page lacks become its default character in WideToAnsi.
std::u16string AnsiToWide(std::string_view ansi) noexcept;
std::string WideToAnsi(const std::u16string& text) noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CODEC_TEXT_CONVERSION_H_
