// The UTF codec under arbitrary input, taken as UTF-8 bytes, as little-endian UTF-16 units and
// as little-endian UTF-32 values. Checked: strict and replacing modes agree wherever strict
// accepts, and strict refuses only what replacing had to replace; the replaced result is well
// formed, so it survives every round trip unchanged; valid input comes back unit for unit; the
// size query is what the conversion writes, and a buffer one short fails without being overrun
// (output buffers are heap blocks of exactly the capacity, so ASan sees one unit too many).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/utf.h"

namespace {

namespace utf = sealpipe::utf;

using sealpipe::fuzz::LittleEndian32;
using sealpipe::fuzz::Require;
using utf::kFailed;
using utf::Mode;

// Converts through the size query and a buffer of exactly that size, then checks that one unit
// less fails. Returns false when `mode` refuses the input.
template <typename Out, typename In>
bool Convert(std::basic_string_view<In> in, Mode mode, std::basic_string<Out>* out) {
  const size_t needed = utf::TranscodedSize<Out>(in, mode);
  std::basic_string<Out> text;
  const bool converted = utf::Transcode(in, &text, mode);
  Require(converted == (needed != kFailed));
  if (!converted) return false;
  Require(text.size() == needed);
  if (needed != 0) {
    std::unique_ptr<Out[]> exact(new Out[needed]);
    Require(utf::Transcode(in, exact.get(), needed, mode) == needed);
    Require(text.compare(0, needed, exact.get(), needed) == 0);
    std::unique_ptr<Out[]> short_by_one(new Out[needed - 1 == 0 ? 1 : needed - 1]);
    Require(utf::Transcode(in, short_by_one.get(), needed - 1, mode) == kFailed);
  }
  *out = std::move(text);
  return true;
}

// U+FFFD in form `Out`.
template <typename Out>
std::basic_string<Out> Replacement() {
  const char32_t character = utf::kReplacementCharacter;
  std::basic_string<Out> text;
  Require(utf::Transcode(std::u32string_view(&character, 1), &text, Mode::kStrict));
  return text;
}

// The replacing result, and the strict one where strict accepts.
template <typename Out, typename In>
std::basic_string<Out> CheckModesAgree(std::basic_string_view<In> in) {
  std::basic_string<Out> replaced;
  Require(Convert(in, Mode::kReplace, &replaced));
  std::basic_string<Out> strict;
  if (Convert(in, Mode::kStrict, &strict)) {
    Require(strict == replaced);
  } else {
    Require(replaced.find(Replacement<Out>()) != std::basic_string<Out>::npos);
  }
  return replaced;
}

// `text` is well formed: strict accepts it into both other forms, and both come back to it.
template <typename Other1, typename Other2, typename Unit>
void CheckWellFormed(const std::basic_string<Unit>& text) {
  const std::basic_string_view<Unit> view(text);
  std::basic_string<Other1> first;
  Require(Convert(view, Mode::kStrict, &first));
  std::basic_string<Other2> second;
  Require(Convert(view, Mode::kStrict, &second));
  std::basic_string<Unit> back;
  Require(Convert(std::basic_string_view<Other1>(first), Mode::kStrict, &back) && back == text);
  Require(Convert(std::basic_string_view<Other2>(second), Mode::kStrict, &back) && back == text);
  // Both paths between the other two forms agree.
  std::basic_string<Other2> across;
  Require(Convert(std::basic_string_view<Other1>(first), Mode::kStrict, &across) &&
          across == second);
}

// An independent reading of the maximal-subpart practice, from the definition rather than from
// the byte ranges the codec uses: the code point of a sequence of exactly `bytes`, if that is a
// well-formed UTF-8 sequence (decoded with masks, then checked for overlong forms, surrogates and
// the maximum), or nothing.
std::optional<uint32_t> WholeSequence(std::string_view bytes) {
  const auto lead = static_cast<uint8_t>(bytes[0]);
  const size_t length = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
  if (length == 0 || bytes.size() != length) return std::nullopt;
  static constexpr uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t code_point = lead & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) {
    const auto trail = static_cast<uint8_t>(bytes[i]);
    if ((trail & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (trail & 0x3F);
  }
  if (code_point < kSmallest[length] || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return code_point;
}

// Whether `bytes` can be completed to a well-formed sequence. Only the second byte of a sequence
// is ever restricted beyond "a continuation byte", so trying every continuation for the first
// missing byte and the lowest for the rest finds a completion whenever one exists.
bool BeginsASequence(std::string_view bytes) {
  for (size_t length = bytes.size(); length <= 4; ++length) {
    for (int next = 0x80; next <= 0xBF; ++next) {
      std::string completed(bytes);
      if (length > bytes.size()) completed.push_back(static_cast<char>(next));
      while (completed.size() < length) completed.push_back('\x80');
      if (WholeSequence(completed)) return true;
      if (length == bytes.size()) break;
    }
  }
  return false;
}

// UTF-8 to UTF-16 with one U+FFFD per maximal subpart: at each position the whole sequence if
// there is one, else the longest prefix that could still have begun one (at least one byte).
std::u16string ReplaceByMaximalSubparts(std::string_view bytes) {
  std::u16string units;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t taken = 0;
    for (size_t length = 1; length <= 4 && i + length <= bytes.size(); ++length) {
      if (const std::optional<uint32_t> code_point = WholeSequence(bytes.substr(i, length))) {
        const char32_t character = *code_point;
        std::u16string encoded;
        Require(utf::Transcode(std::u32string_view(&character, 1), &encoded, Mode::kStrict));
        units += encoded;
        taken = length;
        break;
      }
    }
    if (taken == 0) {
      taken = 1;
      while (taken < 3 && i + taken < bytes.size() && BeginsASequence(bytes.substr(i, taken + 1))) {
        ++taken;
      }
      units.push_back(static_cast<char16_t>(utf::kReplacementCharacter));
    }
    i += taken;
  }
  return units;
}

// Input in form `In`: the replaced UTF-16 is well formed, and when the input was valid it is
// also what the input comes back as.
template <typename In>
void CheckInput(std::basic_string_view<In> in) {
  const std::u16string utf16 = CheckModesAgree<char16_t>(in);
  CheckWellFormed<char, char32_t>(utf16);
  CheckModesAgree<char>(in);
  CheckModesAgree<char32_t>(in);
  std::basic_string<In> back;
  if (utf::TranscodedSize<char16_t>(in, Mode::kStrict) != kFailed) {
    Require(Convert(std::u16string_view(utf16), Mode::kStrict, &back));
    Require(back == in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckInput(bytes);
  std::u16string replaced;
  Require(utf::Utf8ToUtf16(bytes, &replaced, Mode::kReplace));
  Require(replaced == ReplaceByMaximalSubparts(bytes));

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  CheckInput(std::u16string_view(units));

  std::u32string values(size / 4, U'\0');
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<char32_t>(LittleEndian32(data + 4 * i));
  }
  CheckInput(std::u32string_view(values));
  return 0;
}
