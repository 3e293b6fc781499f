// The wire message: packing, the credential check and every parse operation, including
// messages whose lengths lie. Received messages are built from heap blocks of exactly the bytes
// that "arrived", so that a read past them is an AddressSanitizer error, not a silent pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/message.h"
#include "codec/text_conversion.h"
#include "state/module_state.h"

namespace {

using namespace std::string_literals;
using IPC_ContextMenus::IPCIf;
using sealpipe::Blob;
using sealpipe::MessageType;
using sealpipe::MessageValue;
using sealpipe::ReceivedMessage;
using sealpipe::State;

constexpr size_t kHeaderSize = 13;
constexpr size_t kTokenOffset = 13;
constexpr uint32_t kExemptValue = 120;

void AppendUint32Le(Blob& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void PutUint32Le(Blob& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetUint32Le(const Blob& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

void Append(Blob& bytes, const Blob& tail) { bytes.insert(bytes.end(), tail.begin(), tail.end()); }

// The first `size` bytes of `bytes` as they would arrive: copied into a heap block of exactly
// that size, and kept in a body of exactly that capacity.
ReceivedMessage Receive(const Blob& bytes, size_t size) {
  std::unique_ptr<uint8_t[]> arrived(new uint8_t[size]);
  if (size != 0) std::memcpy(arrived.get(), bytes.data(), size);
  ReceivedMessage message(arrived.get(), size);
  message.body.shrink_to_fit();
  return message;
}

ReceivedMessage Receive(const Blob& bytes) { return Receive(bytes, bytes.size()); }

// A message laid out field by field: header, sealed credential, then whatever body follows.
// total_length covers exactly these bytes; tests that need a lying one overwrite it.
Blob Frame(MessageType type, MessageValue value, const Blob& token, const Blob& body) {
  Blob bytes;
  AppendUint32Le(bytes, static_cast<uint32_t>(kHeaderSize + token.size() + body.size()));
  bytes.push_back(type);
  AppendUint32Le(bytes, value);
  AppendUint32Le(bytes, static_cast<uint32_t>(token.size()));
  Append(bytes, token);
  Append(bytes, body);
  return bytes;
}

Blob IntegerBody(int64_t integer) {
  const uint64_t bits = static_cast<uint64_t>(integer);
  Blob body;
  for (int shift = 0; shift < 64; shift += 8) body.push_back(static_cast<uint8_t>(bits >> shift));
  return body;
}

Blob ListBody(const std::vector<std::u16string>& texts) {
  Blob body;
  for (const std::u16string& text : texts) {
    const Blob sealed = sealpipe::ProtectText(text);
    AppendUint32Le(body, static_cast<uint32_t>(sealed.size()));
    Append(body, sealed);
  }
  return body;
}

std::u16string OpenPayload(const Blob& message, size_t token_length) {
  const size_t offset = kTokenOffset + token_length;
  return sealpipe::UnprotectText(message.data() + offset,
                                 static_cast<uint32_t>(message.size() - offset));
}

// What a text parse gives: the returned value and the payload it left behind.
struct TextResult {
  int32_t value;
  std::u16string payload;
  bool operator==(const TextResult& other) const {
    return value == other.value && payload == other.payload;
  }
};

std::ostream& operator<<(std::ostream& out, const TextResult& result) {
  out << "{value " << result.value << ", payload of " << result.payload.size() << " units:";
  for (char16_t unit : result.payload) out << ' ' << static_cast<unsigned>(unit);
  return out << '}';
}

using TextParse = int32_t (IPCIf::*)(const ReceivedMessage&, std::u16string&) const;

// Calls through the virtual table, as a peer built against it would. The output starts filled
// so that a parse which forgets to empty it shows.
TextResult Parse(TextParse operation, const ReceivedMessage& message) {
  const IPCIf codec;
  const IPCIf& through_table = codec;
  TextResult result{0, u"left over from before"};
  result.value = (through_table.*operation)(message, result.payload);
  return result;
}

// ParseMessage, checked against the server's form of it on a copy of the same bytes, which
// opens the payload in place and converts it straight into the ANSI code page: every message
// must give both the same value and the same text.
TextResult ParseMessage(const ReceivedMessage& message) {
  const TextResult result = Parse(&IPCIf::ParseMessage, message);
  ReceivedMessage opened_in_place = message;
  std::string text = "left over from before";
  EXPECT_EQ(sealpipe::ParseMessageToText(opened_in_place, text, sealpipe::TextEncoding::kAnsi),
            result.value);
  EXPECT_EQ(text, sealpipe::WideToAnsiWhole(result.payload));
  return result;
}
TextResult ParseText(const ReceivedMessage& message) { return Parse(&IPCIf::ParseText, message); }

const TextResult kFailedCheck{-1, u""};

struct IntegerResult {
  int32_t value;
  int64_t integer;
};

IntegerResult ParseInt64(const ReceivedMessage& message) {
  IntegerResult result{0, 0x5a5a5a5a};
  result.value = IPCIf().ParseInt64(message, result.integer);
  return result;
}

const std::vector<std::u16string> kEarlierTexts = {u"earlier", u"texts"};

std::vector<std::u16string> ParseTextList(const ReceivedMessage& message) {
  std::vector<std::u16string> texts = kEarlierTexts;
  IPCIf().ParseTextList(message, texts);
  return texts;
}

class MessageCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(State().ModuleLock);
    sealpipe::BuildCredential();
    sealpipe::RefreshProtectedCredential();
    credential_ = State().CredentialText;
    ASSERT_FALSE(credential_.empty());
    ASSERT_FALSE(State().ProtectedCredential.empty());
  }

  // A message from a peer of this build.
  Blob Pack(MessageType type, MessageValue value, const std::u16string& payload) {
    std::lock_guard<std::mutex> lock(State().ModuleLock);
    return IPCIf().PackMessage(type, value, payload);
  }

  // A message from a peer built with `credential`. This build's credential is back afterwards.
  Blob PackAs(const std::u16string& credential, MessageType type, MessageValue value,
              const std::u16string& payload) {
    std::lock_guard<std::mutex> lock(State().ModuleLock);
    State().CredentialText = credential;
    sealpipe::RefreshProtectedCredential();
    Blob message = IPCIf().PackMessage(type, value, payload);
    State().CredentialText.clear();
    sealpipe::BuildCredential();
    sealpipe::RefreshProtectedCredential();
    EXPECT_EQ(State().CredentialText, credential_);
    return message;
  }

  Blob ProtectedCredential() {
    std::lock_guard<std::mutex> lock(State().ModuleLock);
    return State().ProtectedCredential;
  }

  // Credentials of other builds, mostly near misses of this one: a comparison that skipped a
  // unit, ignored case or length, or stopped at a zero unit would let one of them through.
  std::vector<std::pair<const char*, std::u16string>> ForeignCredentials() const {
    std::u16string other_version = credential_;
    other_version.back() =
        other_version.back() == u'9' ? u'8' : static_cast<char16_t>(other_version.back() + 1);
    std::u16string other_case = credential_;
    for (char16_t& unit : other_case) {
      if (unit >= u'a' && unit <= u'z') {
        unit = static_cast<char16_t>(unit - u'a' + u'A');
        break;
      }
      if (unit >= u'A' && unit <= u'Z') {
        unit = static_cast<char16_t>(unit - u'A' + u'a');
        break;
      }
    }
    std::vector<std::pair<const char*, std::u16string>> credentials = {
        {"another version", other_version},
        {"one unit longer", credential_ + u"0"},
        {"one unit shorter", credential_.substr(0, credential_.size() - 1)},
        {"a zero unit appended", credential_ + u"\0"s},
        {"another product", u"OtherProduct2.3.4.5"},
        {"none (its sealing failed)", u""},
    };
    if (other_case != credential_)
      credentials.push_back({"one letter in another case", other_case});
    return credentials;
  }

  std::u16string credential_;
};

// ---------------------------------------------------------------------------------------------
// Building the record

TEST_F(MessageCodecTest, ReceivedMessageTakesLengthTypeAndEveryByteFromOffsetFive) {
  Blob bytes = Pack(9, 0x01020304, u"payload");
  bytes.push_back(0xEE);  // a byte beyond total_length still belongs to the body
  for (size_t size : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, bytes.size()}) {
    SCOPED_TRACE("received " + std::to_string(size) + " bytes");
    const ReceivedMessage message = Receive(bytes, size);
    EXPECT_EQ(message.total_length, size >= 4 ? GetUint32Le(bytes, 0) : 0u);
    EXPECT_EQ(message.type, size >= 5 ? bytes[4] : 0);
    const Blob body = size > 5 ? Blob(bytes.begin() + 5, bytes.begin() + size) : Blob();
    EXPECT_EQ(message.body, body);
  }
}

// ---------------------------------------------------------------------------------------------
// Packing

TEST_F(MessageCodecTest, PackLaysOutTheFieldsInWireOrder) {
  const struct {
    MessageType type;
    MessageValue value;
    std::u16string payload;
  } kCases[] = {
      {7, 42, u"hello"},
      {0xFF, 0xA1B2C3D4, u"zero\0unit"s},
      {6, 0, u""},
  };
  const Blob credential = ProtectedCredential();
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const Blob bytes = Pack(c.type, c.value, c.payload);
    const size_t sealed_payload_size = sealpipe::ProtectText(c.payload).size();
    ASSERT_EQ(bytes.size(), kHeaderSize + credential.size() + sealed_payload_size);
    EXPECT_EQ(GetUint32Le(bytes, 0), bytes.size());
    EXPECT_EQ(bytes[4], c.type);
    EXPECT_EQ(GetUint32Le(bytes, 5), c.value);
    EXPECT_EQ(GetUint32Le(bytes, 9), credential.size());
    EXPECT_EQ(Blob(bytes.begin() + kTokenOffset, bytes.begin() + kTokenOffset + credential.size()),
              credential);
    EXPECT_EQ(OpenPayload(bytes, credential.size()), c.payload);
  }
}

TEST_F(MessageCodecTest, TotalLengthCountsFromTheFirstByte) {
  const Blob ten_byte_credential = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::u16string payload = u"measured";
  const size_t sealed_payload_size = sealpipe::ProtectText(payload).size();
  ASSERT_NE(sealed_payload_size, 0u);
  Blob packed;
  {
    std::lock_guard<std::mutex> lock(State().ModuleLock);
    State().ProtectedCredential = ten_byte_credential;
    packed = IPCIf().PackMessage(1, 2, payload);
  }
  EXPECT_EQ(GetUint32Le(packed, 0), kHeaderSize + ten_byte_credential.size() + sealed_payload_size);
  EXPECT_EQ(packed.size(), GetUint32Le(packed, 0));
  EXPECT_EQ(GetUint32Le(packed, 9), ten_byte_credential.size());

  // A 10-byte credential that does not open and a sealed payload that does: only value 120
  // survives the check, and it does so only while the declared lengths fit what arrived.
  const Blob sealed_payload = sealpipe::ProtectText(payload);
  const Blob laid_out = Frame(3, kExemptValue, ten_byte_credential, sealed_payload);
  ASSERT_EQ(laid_out.size(), kHeaderSize + 10 + sealed_payload.size());
  EXPECT_EQ(GetUint32Le(laid_out, 0), laid_out.size());
  EXPECT_EQ(ParseMessage(Receive(laid_out)), (TextResult{120, payload}));
  Blob one_past = laid_out;
  PutUint32Le(one_past, 0, 44);
  EXPECT_EQ(ParseMessage(Receive(one_past)), kFailedCheck);
}

TEST_F(MessageCodecTest, PayloadIsExactlyTheBytesTotalLengthDeclares) {
  const std::u16string payload = u"framed by total_length";
  const Blob bytes = Pack(4, 77, payload);
  const Blob credential = ProtectedCredential();
  // One byte short of the sealed payload leaves a blob that does not open, which fails the
  // check; a byte trailing past total_length is ignored; one byte more than arrived is
  // malformed.
  Blob short_by_one = bytes;
  PutUint32Le(short_by_one, 0, static_cast<uint32_t>(bytes.size() - 1));
  Blob with_trailer = bytes;
  with_trailer.push_back(0x00);
  Blob long_by_one = bytes;
  PutUint32Le(long_by_one, 0, static_cast<uint32_t>(bytes.size() + 1));
  ASSERT_EQ(bytes.size(), kHeaderSize + credential.size() + sealpipe::ProtectText(payload).size());

  EXPECT_EQ(ParseMessage(Receive(bytes)), (TextResult{77, payload}));
  EXPECT_EQ(ParseMessage(Receive(short_by_one)), kFailedCheck);
  EXPECT_EQ(ParseMessage(Receive(with_trailer)), (TextResult{77, payload}));
  EXPECT_EQ(ParseMessage(Receive(long_by_one)), kFailedCheck);
}

// ---------------------------------------------------------------------------------------------
// Parsing texts

TEST_F(MessageCodecTest, MatchingCredentialGivesValueAndPayloadBack) {
  std::u16string long_payload;
  for (int i = 0; i < 2500; ++i) long_payload.push_back(static_cast<char16_t>(u'A' + i % 26));
  const struct {
    const char* name;
    MessageType type;
    MessageValue value;
    std::u16string payload;
  } kCases[] = {
      {"ordinary", 7, 42, u"hello"},
      {"value 0, type 0", 0, 0, u"x"},
      {"value 120 like any other", 6, kExemptValue, u"exempt or not"},
      {"0xFFFFFFFF reads back as -1", 2, 0xFFFFFFFF, u"still delivered"},
      {"top bit set reads back negative", 1, 0x80000000, u"min"},
      {"largest positive value", 255, 0x7FFFFFFF, u"max"},
      {"zero units inside and at the ends", 5, 9, u"\0inner\0\0zeros\0"s},
      {"surrogate pair", 5, 10, u"\U0001F600"},
      {"2500 units", 5, 11, long_payload},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Blob bytes = Pack(c.type, c.value, c.payload);
    const ReceivedMessage message = Receive(bytes);
    EXPECT_EQ(message.type, c.type);
    EXPECT_EQ(message.total_length, bytes.size());
    int32_t signed_value;
    std::memcpy(&signed_value, &c.value, sizeof(signed_value));
    const TextResult expected{signed_value, c.payload};
    EXPECT_EQ(ParseMessage(message), expected);
    EXPECT_EQ(ParseText(message), expected);
  }
}

TEST_F(MessageCodecTest, EmptyPayloadIsHeaderAndCredentialOnly) {
  const Blob credential = ProtectedCredential();
  for (MessageValue value : {MessageValue{5}, MessageValue{kExemptValue}}) {
    SCOPED_TRACE(value);
    const Blob bytes = Pack(8, value, u"");
    EXPECT_EQ(bytes.size(), kHeaderSize + credential.size());
    EXPECT_EQ(GetUint32Le(bytes, 0), bytes.size());
    const TextResult expected{static_cast<int32_t>(value), u""};
    EXPECT_EQ(ParseMessage(Receive(bytes)), expected);
    EXPECT_EQ(ParseText(Receive(bytes)), expected);
  }
}

TEST_F(MessageCodecTest, ForeignCredentialFailsTheCheckExceptForValue120) {
  const std::u16string payload = u"from another build";
  for (const auto& [name, foreign] : ForeignCredentials()) {
    for (MessageValue value : {MessageValue{42}, MessageValue{0}, MessageValue{kExemptValue}}) {
      SCOPED_TRACE(std::string(name) + ", value " + std::to_string(value));
      const ReceivedMessage message = Receive(PackAs(foreign, 6, value, payload));
      EXPECT_EQ(ParseText(message), kFailedCheck);
      const TextResult exempt{static_cast<int32_t>(kExemptValue), payload};
      EXPECT_EQ(ParseMessage(message), value == kExemptValue ? exempt : kFailedCheck);
    }
  }
  // And this build's own credential still passes after all that swapping.
  EXPECT_EQ(ParseText(Receive(Pack(6, 42, payload))), (TextResult{42, payload}));
}

TEST_F(MessageCodecTest, DamagedCredentialFailsTheCheckExceptForValue120) {
  const std::u16string payload = u"credential damaged in transit";
  for (MessageValue value : {MessageValue{42}, MessageValue{kExemptValue}}) {
    SCOPED_TRACE(value);
    Blob bytes = Pack(6, value, payload);
    const size_t token_length = GetUint32Le(bytes, 9);
    bytes[kTokenOffset + token_length - 1] ^= 0x01;  // the sealed credential's last byte
    const TextResult exempt{static_cast<int32_t>(kExemptValue), payload};
    EXPECT_EQ(ParseMessage(Receive(bytes)), value == kExemptValue ? exempt : kFailedCheck);
    EXPECT_EQ(ParseText(Receive(bytes)), kFailedCheck);
  }
}

// A payload that is there but does not open was damaged or sealed by someone else: its value is
// no more to be believed than its text, and value 120 is no exception. Damage is kept to what
// both platforms detect: Wine's DPAPI misses damage in a blob's header bytes, and reads a blob
// by the lengths inside it, so a byte appended after one goes unnoticed there.
TEST_F(MessageCodecTest, PayloadThatDoesNotOpenFailsTheCheckForEveryValue) {
  const std::u16string payload = u"payload damaged in transit";
  const struct {
    const char* name;
    void (*damage)(Blob& bytes);
  } kDamage[] = {
    {"last byte flipped", [](Blob& bytes) { bytes.back() ^= 0x01; }},
    {"last byte cut off",
     [](Blob& bytes) {
       bytes.pop_back();
       PutUint32Le(bytes, 0, static_cast<uint32_t>(bytes.size()));
     }},
#if !defined(_WIN32)
    {"one byte appended",
     [](Blob& bytes) {
       bytes.push_back(0x00);
       PutUint32Le(bytes, 0, static_cast<uint32_t>(bytes.size()));
     }},
#endif
  };
  for (const auto& damage : kDamage) {
    for (MessageValue value :
         {MessageValue{5}, MessageValue{0}, MessageValue{kExemptValue}, MessageValue{0xFFFFFFFF}}) {
      SCOPED_TRACE(std::string(damage.name) + ", value " + std::to_string(value));
      Blob bytes = Pack(6, value, payload);
      damage.damage(bytes);
      EXPECT_EQ(ParseMessage(Receive(bytes)), kFailedCheck);
      EXPECT_EQ(ParseText(Receive(bytes)), kFailedCheck);
      // Nor does a foreign credential with value 120 carry a damaged payload through.
      Blob foreign = PackAs(u"OtherProduct2.3.4.5", 6, value, payload);
      damage.damage(foreign);
      EXPECT_EQ(ParseMessage(Receive(foreign)), kFailedCheck);
    }
  }
  // The same message undamaged passes, so the failures above are the damage's.
  EXPECT_EQ(ParseMessage(Receive(Pack(6, kExemptValue, payload))),
            (TextResult{static_cast<int32_t>(kExemptValue), payload}));
}

// A zero-length payload is no blob that failed to open: it is the empty text, for a matching
// credential and for value 120 behind a foreign one.
TEST_F(MessageCodecTest, ZeroLengthPayloadIsAnEmptyTextNotADamagedOne) {
  const Blob credential = ProtectedCredential();
  for (MessageValue value : {MessageValue{5}, MessageValue{kExemptValue}}) {
    SCOPED_TRACE(value);
    const TextResult expected{static_cast<int32_t>(value), u""};
    EXPECT_EQ(ParseMessage(Receive(Frame(6, value, credential, {}))), expected);
    EXPECT_EQ(ParseText(Receive(Frame(6, value, credential, {}))), expected);
  }
  const Blob foreign_credential = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ParseMessage(Receive(Frame(6, kExemptValue, foreign_credential, {}))),
            (TextResult{static_cast<int32_t>(kExemptValue), u""}));
  EXPECT_EQ(ParseMessage(Receive(Frame(6, 5, foreign_credential, {}))), kFailedCheck);
}

TEST_F(MessageCodecTest, SlotsBesideParseTextBehaveExactlyLikeIt) {
  const struct {
    const char* name;
    TextParse operation;
  } kSlots[] = {
      {"slot 2", &IPCIf::ParseTextSlot2},
      {"slot 5", &IPCIf::ParseTextSlot5},
      {"slot 7", &IPCIf::ParseTextSlot7},
      {"slot 8", &IPCIf::ParseTextSlot8},
  };
  const std::u16string payload = u"slot\0payload"s;
  Blob truncated = Pack(1, kExemptValue, payload);
  truncated.pop_back();
  const struct {
    const char* name;
    Blob bytes;
    TextResult expected;
  } kMessages[] = {
      {"matching", Pack(1, 42, payload), {42, payload}},
      {"matching, value 120", Pack(1, kExemptValue, payload), {120, payload}},
      {"matching, 0xFFFFFFFF", Pack(1, 0xFFFFFFFF, payload), {-1, payload}},
      {"foreign", PackAs(u"Other1.2.3.4", 1, 42, payload), kFailedCheck},
      {"foreign, value 120 has no exemption here",
       PackAs(u"Other1.2.3.4", 1, kExemptValue, payload), kFailedCheck},
      {"truncated, value 120", truncated, kFailedCheck},
  };
  for (const auto& m : kMessages) {
    SCOPED_TRACE(m.name);
    const ReceivedMessage message = Receive(m.bytes);
    ASSERT_EQ(ParseText(message), m.expected);
    for (const auto& slot : kSlots) {
      SCOPED_TRACE(slot.name);
      EXPECT_EQ(Parse(slot.operation, message), m.expected);
    }
  }
}

// The first `received` bytes of `bytes`, which a parse must refuse without reading past them.
struct MalformedCase {
  std::string name;
  Blob bytes;
  size_t received;
};

// The cases that break the header whatever the body: a token_length far past the bytes, and
// every length of `good` too short to hold the header at all.
void AddHeaderCases(const Blob& good, std::vector<MalformedCase>& cases) {
  Blob lying_token = good;
  PutUint32Le(lying_token, 9, 0xFFFFFFFF);
  cases.push_back({"token_length 0xFFFFFFFF", lying_token, good.size()});
  for (size_t size = 0; size < kHeaderSize; ++size) {
    cases.push_back({"fewer than 13 bytes: " + std::to_string(size), good, size});
  }
}

// Every way the declared lengths can break their bounds. Each message carries value 120 and a
// matching credential, so a parse that lets a malformed message through shows either as its
// value or as the exemption.
TEST_F(MessageCodecTest, MalformedTextMessageFailsWithoutReadingPastTheBytes) {
  const std::u16string payload = u"never delivered";
  const Blob good = Pack(2, kExemptValue, payload);
  const uint32_t token_length = GetUint32Le(good, 9);
  const size_t payload_size = good.size() - kTokenOffset - token_length;
  ASSERT_EQ(ParseMessage(Receive(good)), (TextResult{120, payload}));

  const auto with_total = [&good](uint64_t total) {
    Blob bytes = good;
    PutUint32Le(bytes, 0, static_cast<uint32_t>(total));
    return bytes;
  };
  const auto with_token_length = [&good](uint64_t length) {
    Blob bytes = good;
    PutUint32Le(bytes, 9, static_cast<uint32_t>(length));
    return bytes;
  };
  std::vector<MalformedCase> cases = {
      {"credential cut short", good, kTokenOffset + token_length - 1},
      {"only the header arrived", good, kHeaderSize},
      {"payload cut short", good, good.size() - 1},
      {"total_length one past the bytes", with_total(good.size() + 1), good.size()},
      {"total_length 0xFFFFFFFF", with_total(0xFFFFFFFF), good.size()},
      {"payload length -1", with_total(kHeaderSize + token_length - 1), good.size()},
      {"total_length 0", with_total(0), good.size()},
      {"total_length covers the header only", with_total(kHeaderSize), good.size()},
      {"token_length one past the bytes", with_token_length(token_length + payload_size + 1),
       good.size()},
      // In 32-bit arithmetic the credential's end, or 13 + token_length, would wrap to 0.
      {"token_length whose end wraps", with_token_length(0xFFFFFFF8), good.size()},
      {"token_length whose header sum wraps", with_token_length(0xFFFFFFF3), good.size()},
  };
  AddHeaderCases(good, cases);
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceivedMessage message = Receive(c.bytes, c.received);
    EXPECT_EQ(ParseMessage(message), kFailedCheck);
    EXPECT_EQ(ParseText(message), kFailedCheck);
  }
}

// ---------------------------------------------------------------------------------------------
// Integer bodies

TEST_F(MessageCodecTest, Int64BodyIsReadLittleEndianAfterTheCredential) {
  const Blob credential = ProtectedCredential();
  const int64_t kIntegers[] = {0,
                               1,
                               -2,
                               0x0102030405060708,
                               std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max()};
  for (int64_t integer : kIntegers) {
    SCOPED_TRACE(integer);
    const IntegerResult result =
        ParseInt64(Receive(Frame(3, 55, credential, IntegerBody(integer))));
    EXPECT_EQ(result.value, 55);
    EXPECT_EQ(result.integer, integer);
  }
}

TEST_F(MessageCodecTest, Int64WithFailingCheckSetsTheIntegerToMinusOne) {
  const Blob credential = ProtectedCredential();
  const Blob body = IntegerBody(0x1122334455667788);
  Blob damaged = credential;
  damaged.back() ^= 0x01;
  const struct {
    const char* name;
    Blob bytes;
  } kCases[] = {
      {"foreign credential", Frame(3, 55, sealpipe::ProtectText(u"Other1.2.3.4"), body)},
      {"foreign credential, value 120", Frame(3, kExemptValue, sealpipe::ProtectText(u"x"), body)},
      {"damaged credential", Frame(3, 55, damaged, body)},
      {"no credential", Frame(3, 55, Blob(), body)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const IntegerResult result = ParseInt64(Receive(c.bytes));
    EXPECT_EQ(result.value, -1);
    EXPECT_EQ(result.integer, -1);
  }
}

TEST_F(MessageCodecTest, MalformedInt64MessageFailsWithoutReadingPastTheBytes) {
  const Blob credential = ProtectedCredential();
  const Blob good = Frame(3, kExemptValue, credential, IntegerBody(0x7766554433221100));
  ASSERT_EQ(ParseInt64(Receive(good)).integer, 0x7766554433221100);
  std::vector<MalformedCase> cases = {
      {"integer one byte short", good, good.size() - 1},
      {"no integer at all", good, kTokenOffset + credential.size()},
      {"credential cut short", good, kTokenOffset + credential.size() - 1},
  };
  AddHeaderCases(good, cases);
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IntegerResult result = ParseInt64(Receive(c.bytes, c.received));
    EXPECT_EQ(result.value, -1);
    EXPECT_EQ(result.integer, -1);
  }
}

// ---------------------------------------------------------------------------------------------
// Text-list bodies

TEST_F(MessageCodecTest, TextListItemsAreAppendedInOrder) {
  const Blob credential = ProtectedCredential();
  const std::vector<std::u16string> kLists[] = {
      {},
      {u"one"},
      {u"first", u"", u"third with \0 a zero unit"s, u"\u00e9\U0001D11E"},
  };
  for (const std::vector<std::u16string>& list : kLists) {
    SCOPED_TRACE(list.size());
    std::vector<std::u16string> expected = kEarlierTexts;
    expected.insert(expected.end(), list.begin(), list.end());
    EXPECT_EQ(ParseTextList(Receive(Frame(4, 0, credential, ListBody(list)))), expected);
  }
}

TEST_F(MessageCodecTest, TextListWithFailingCheckEmptiesTheVectorEarlierElementsToo) {
  const Blob body = ListBody({u"would be", u"appended"});
  Blob damaged = ProtectedCredential();
  damaged.back() ^= 0x01;
  const struct {
    const char* name;
    Blob bytes;
  } kCases[] = {
      {"foreign credential", Frame(4, 0, sealpipe::ProtectText(u"Other1.2.3.4"), body)},
      {"foreign credential, value 120", Frame(4, kExemptValue, sealpipe::ProtectText(u"x"), body)},
      {"damaged credential", Frame(4, 0, damaged, body)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ParseTextList(Receive(c.bytes)).empty());
  }
}

// An item that does not open would otherwise arrive as an empty text among sound ones; the
// list fails as a whole, as it does for a failed check. Only last bytes are damaged, which
// Wine's DPAPI detects as well.
TEST_F(MessageCodecTest, TextListWithAnItemThatDoesNotOpenIsEmptied) {
  const Blob credential = ProtectedCredential();
  const std::vector<std::u16string> texts = {u"first item", u"middle item", u"last item"};
  const Blob good = Frame(4, 0, credential, ListBody(texts));
  ASSERT_EQ(ParseTextList(Receive(good)).size(), kEarlierTexts.size() + texts.size());
  size_t item_offset = kTokenOffset + credential.size();
  for (size_t item = 0; item < texts.size(); ++item) {
    SCOPED_TRACE("item " + std::to_string(item));
    const uint32_t item_length = GetUint32Le(good, item_offset);
    Blob damaged = good;
    damaged[item_offset + 4 + item_length - 1] ^= 0x01;  // the item's last byte
    EXPECT_TRUE(ParseTextList(Receive(damaged)).empty());
    item_offset += 4 + item_length;
  }
}

TEST_F(MessageCodecTest, MalformedTextListIsEmptiedWithoutReadingPastTheBytes) {
  const Blob credential = ProtectedCredential();
  const Blob items = ListBody({u"first item", u"last item"});
  const Blob good = Frame(4, kExemptValue, credential, items);
  ASSERT_EQ(ParseTextList(Receive(good)).size(), kEarlierTexts.size() + 2);
  const size_t list_offset = kTokenOffset + credential.size();
  const size_t last_item_offset = list_offset + 4 + GetUint32Le(good, list_offset);

  const auto with_last_item_length = [&](uint32_t length) {
    Blob bytes = good;
    PutUint32Le(bytes, last_item_offset, length);
    return bytes;
  };
  const uint32_t last_length = GetUint32Le(good, last_item_offset);
  Blob stray_bytes = good;
  stray_bytes.insert(stray_bytes.end(), {0x01, 0x00});
  std::vector<MalformedCase> cases = {
      {"last item one byte short", good, good.size() - 1},
      {"last item's length one past the end", with_last_item_length(last_length + 1), good.size()},
      {"last item's length 0xFFFFFFFF", with_last_item_length(0xFFFFFFFF), good.size()},
      {"length field cut short", good, last_item_offset + 2},
      {"two stray bytes after the last item", stray_bytes, stray_bytes.size()},
      {"credential cut short", good, list_offset - 1},
  };
  AddHeaderCases(good, cases);
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ParseTextList(Receive(c.bytes, c.received)).empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(MessageCodecTest, ParsesDoNotRaceWithWritersOfTheCredential) {
  const std::u16string payload = u"shared";
  const ReceivedMessage message = Receive(Pack(6, 17, payload));
  constexpr int kParsers = 3;
  constexpr int kRounds = 30;
  std::vector<int> wrong(kParsers, 0);
  std::vector<std::thread> parsers;
  for (int t = 0; t < kParsers; ++t) {
    parsers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (!(ParseMessage(message) == TextResult{17, payload})) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  // Meanwhile the credential is rewritten and resealed, under the lock as every writer must.
  // Between the parsers' locked comparisons it is always whole; a comparison made without the
  // lock is a data race that ThreadSanitizer reports.
  for (int round = 0; round < kRounds; ++round) {
    std::lock_guard<std::mutex> lock(State().ModuleLock);
    State().CredentialText.clear();
    sealpipe::BuildCredential();
    sealpipe::RefreshProtectedCredential();
    EXPECT_FALSE(IPCIf().PackMessage(6, 18, payload).empty());
  }
  for (std::thread& parser : parsers) parser.join();
  EXPECT_EQ(wrong, std::vector<int>(kParsers, 0));
}

}  // namespace
