// What a sender packs: a text converted straight into its message carries the payload that
// converting it on its own gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "client/message_preparation.h"
#include "codec/message.h"
#include "platform/platform.h"

namespace sealpipe {
namespace {

struct AnsiCase {
  const char* name;
  std::string text;
};

void PrintTo(const AnsiCase& param, std::ostream* out) { *out << param.name; }

// Each of 256 byte values but zero, many times over: every path of the code page's conversion,
// in a message well above a read's size.
std::string EveryByteRepeated() {
  std::string text;
  for (int round = 0; round < 4000; ++round) {
    for (int byte = 1; byte < 256; ++byte) text.push_back(static_cast<char>(byte));
  }
  return text;
}

class PreparedFromAnsi : public testing::TestWithParam<AnsiCase> {};

TEST_P(PreparedFromAnsi, OpensToThePayloadOfTheTextConvertedOnItsOwn) {
  const std::string& text = GetParam().text;
  std::u16string expected;
  ASSERT_EQ(PayloadFromAnsi(text, &expected), platform::kErrorSuccess);
  std::vector<uint8_t> message = {1, 2, 3};
  ASSERT_EQ(PrepareMessageFromAnsi(7, 42, text, &message), platform::kErrorSuccess);
  EXPECT_EQ(ReadUint32Le(message.data()), message.size());

  std::u16string payload = u"left over";
  Blob opened;
  bool checked = false;
  EXPECT_EQ(ParseMessageWith(ReceivedMessage(message), payload, opened, &checked), 42);
  EXPECT_TRUE(checked);
  EXPECT_EQ(payload.size(), expected.size());
  EXPECT_TRUE(payload == expected);
  // The same message as the text's own payload packs, but for its random nonces.
  const std::vector<uint8_t> packed = PrepareMessage(7, 42, expected);
  EXPECT_EQ(message.size(), packed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PreparedFromAnsi,
    testing::Values(AnsiCase{"Empty", ""}, AnsiCase{"Ascii", "hello"},
                    AnsiCase{"MultiByteAndAPair", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
                    AnsiCase{"InvalidBytes",
                             "a\xFF\xFE"
                             "b\xC3"},
                    AnsiCase{"EveryByteRepeated", EveryByteRepeated()}),
    [](const testing::TestParamInfo<AnsiCase>& info) { return info.param.name; });

TEST(PreparedFromAnsiLimits, ATextWithMoreUnitsThanFitIsRefusedAndLeavesNoMessage) {
  const std::string text(kMaxPayloadUnits + 1, 'x');
  std::vector<uint8_t> message = {1, 2, 3};
  EXPECT_EQ(PrepareMessageFromAnsi(7, 42, text, &message), platform::kErrorInvalidParameter);
  EXPECT_TRUE(message.empty());
}

}  // namespace
}  // namespace sealpipe
