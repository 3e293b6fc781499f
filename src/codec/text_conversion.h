// Sealed text and code-page conversion. None of these report errors (but AnsiToWideExact, which
// names need): every failure, and every empty input, gives an empty result, which callers treat
// as absent.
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
// The same, appended to `sealed` (nothing for an empty text). False, with `sealed` as it was,
// when the text cannot be sealed.
bool AppendProtectedText(const std::u16string& text, Blob& sealed) noexcept;

// Writes exactly `units` UTF-16 units, in the host's order, at `out`; false when they cannot be
// made.
using UnitsWriter = bool (*)(void* context, char16_t* out, size_t units);
// AppendProtectedText for a text that `write_units` makes straight into `sealed`, where it is
// sealed in place: a large text then never has a buffer of its own. False, with `sealed` as it
// was, when the text cannot be made or sealed.
bool AppendProtectedUnits(size_t units, UnitsWriter write_units, void* context,
                          Blob& sealed) noexcept;

// Opens `size` sealed bytes. Zero units stay in the text; an odd trailing byte is dropped.
std::u16string UnprotectText(const uint8_t* data, uint32_t size) noexcept;
// The same, telling a blob that does not open (false, `text` empty) from one that opens to an
// empty text. Zero bytes are no blob at all and open to an empty text.
bool TryUnprotectText(const uint8_t* data, uint32_t size, std::u16string& text) noexcept;
// The same through `opened`, a buffer the caller keeps from one message to the next (and
// `text`'s own capacity), so that large payloads do not cost fresh memory each time.
bool TryUnprotectText(const uint8_t* data, uint32_t size, std::u16string& text,
                      Blob& opened) noexcept;

// For a server: opens `size` sealed bytes at `data` in their own place where the sealing allows
// it (they are overwritten) and converts the text straight into the ANSI code page, whole
// (embedded zeros kept), into `ansi`, whose capacity is reused. A text that cannot be converted
// or allocated gives an empty `ansi` but still counts as opened. False, with `ansi` empty and
// `data` untouched, for a blob that does not open.
bool TryUnprotectTextToAnsi(uint8_t* data, uint32_t size, std::string& ansi) noexcept;

// The narrow encodings a server hands texts on in: the compatible interface's ANSI code page,
// or UTF-8 for sealpipe's own interface on every platform (an unpaired surrogate becomes U+FFFD).
enum class TextEncoding { kAnsi, kUtf8 };
// TryUnprotectTextToAnsi into either encoding.
bool TryUnprotectTextTo(uint8_t* data, uint32_t size, std::string& text,
                        TextEncoding encoding) noexcept;

// The UTF-16LE units held in `size` bytes at `units` (any alignment; an odd trailing byte is
// dropped) in the ANSI code page, whole, into `ansi`, whose capacity is reused. False, with
// `ansi` empty, when they cannot be converted or the text cannot be allocated.
bool Utf16LeToAnsiWhole(const uint8_t* units, size_t size, std::string& ansi) noexcept;
bool Utf16LeToTextWhole(const uint8_t* units, size_t size, std::string& text,
                        TextEncoding encoding) noexcept;

// ANSI code page -> UTF-16, and back. The result stops at the first zero unit or byte.
// Characters the code page lacks become its default character in WideToAnsi.
std::u16string AnsiToWide(std::string_view ansi) noexcept;
std::string WideToAnsi(const std::u16string& text) noexcept;

// The same conversions without the cut: embedded zeros are converted like any character, for
// callers that pass sizes along with their texts.
std::u16string AnsiToWideWhole(std::string_view ansi) noexcept;
std::string WideToAnsiWhole(const std::u16string& text) noexcept;

// AnsiToWideWhole for a text that may have at most `max_units` units: one with more gives an
// empty result too, counted but not converted, before anything is allocated for it.
std::u16string AnsiToWideWhole(std::string_view ansi, size_t max_units) noexcept;

// The exact UTF-16 form of the C string `ansi`, for names: unlike AnsiToWide, a text the code
// page cannot convert exactly (invalid UTF-8 on Linux; on Windows a sequence CP_ACP has no
// character for) is refused rather than given U+FFFD, so two different names never become one.
// Returns false, with `wide` empty, for such a text, a null `ansi` or a failed allocation; an
// empty `ansi` is exact and gives an empty `wide`.
bool AnsiToWideExact(const char* ansi, std::u16string* wide) noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CODEC_TEXT_CONVERSION_H_
