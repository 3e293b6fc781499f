// Text as the hexadecimal code units it is made of ("41 E9 " for a byte string, "0041 00E9 "
// for UTF-16), so that a failed comparison of encodings shows every unit, invisible ones too.
#ifndef SEALPIPE_TESTS_SUPPORT_HEX_UNITS_H_
#define SEALPIPE_TESTS_SUPPORT_HEX_UNITS_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace sealpipe::test {

template <typename Unit>
std::string Hex(std::basic_string_view<Unit> units) {
  std::string text;
  char item[12];
  for (const Unit unit : units) {
    std::snprintf(item, sizeof(item), "%0*X ", static_cast<int>(2 * sizeof(Unit)),
                  static_cast<unsigned>(static_cast<std::make_unsigned_t<Unit>>(unit)));
    text += item;
  }
  return text;
}

template <typename Unit>
std::string Hex(const std::basic_string<Unit>& units) {
  return Hex(std::basic_string_view<Unit>(units));
}

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_HEX_UNITS_H_
