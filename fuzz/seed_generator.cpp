// Writes the seed corpora of the fuzz targets: real packed messages, the body shapes peers may
// send, and damaged variants of them, sealed under the key the environment selects.
//
//   seed_generator [--fuzz-key] OUTPUT_DIR
//
// writes OUTPUT_DIR/<target>/seed-* for every target, replacing earlier seeds of the same name.
// With --fuzz-key it first installs the fuzzing key, a fixed and public key, as the sealing key
// of $XDG_DATA_HOME, which must then be set: seeds sealed under it (the committed ones too)
// pass the credential check in every fuzz run, and a crash found in one run reproduces in the
// next. It refuses to replace a different key, so it can never clobber someone's real key.
// scripts/run-fuzzers.sh runs it this way; rerun it by hand into fuzz/corpus to refresh the
// committed seeds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "codec/message.h"
#include "codec/text_conversion.h"
#include "platform/linux/user_directory.h"
#include "state/module_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The text is exactly 32 characters long. Changing any of it means the seeds sealed earlier no
// longer open, and InstallFuzzKey will refuse a key file that an earlier run wrote.
constexpr char kFuzzKey[] = "sealpipe fuzz corpus key; public";
// sizeof counts the terminating zero of the literal, hence the minus one. InstallFuzzKey writes
// and compares a literal 32, so the two must change together.
static_assert(sizeof(kFuzzKey) - 1 == 32, "a sealing key is 32 bytes");

// Exits with status 1, while a usage error returns 2 from main. Being noreturn, it lets callers go
// on as if the tested condition held. Seeds already written stay on disk.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "seed_generator: %s\n", why.c_str());
  std::exit(1);
}

// Returns true when the key file holds the fuzzing key, whether just created or already there. A
// bad environment or a different key ends in Fail; false is left for a new file that could not be
// written or closed.
bool InstallFuzzKey() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // The XDG base directory specification treats a relative path as invalid, so it is refused here
  // just like an unset variable.
  if (data_home == nullptr || data_home[0] != '/') {
    Fail("--fuzz-key needs XDG_DATA_HOME set to an absolute directory of its own");
  }
  const std::string path = sealpipe::platform::linux_backend::KeyFilePath();
  if (path.empty()) Fail("no usable key directory under " + std::string(data_home));
  // O_EXCL makes the existence test and the creation one step, so a key file that is already there
  // is not opened for writing or truncated. Every open error, not just an existing file, goes on
  // to the comparison below.
  const int created = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (created >= 0) {
    // The umask may have narrowed the mode to one the owner cannot read back.
    const bool written = fchmod(created, 0600) == 0 && write(created, kFuzzKey, 32) == 32;
    // close comes first in the expression so the descriptor is released even when the write
    // failed, and an error that only close reports still counts as a failure.
    return close(created) == 0 && written;
  }
  // A file that cannot be opened yields empty contents, which never equal the 32-byte key, so that
  // case ends in the refusal too.
  std::ifstream existing(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(existing)),
                       std::istreambuf_iterator<char>());
  // The whole file is compared, length included: the right 32 bytes followed by a newline are
  // still another key.
  if (contents != std::string(kFuzzKey, 32)) {
    Fail(path + " holds another key; remove it to fuzz with the fuzzing key");
  }
  return true;
}

void AppendLittleEndian32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes Seal(const std::u16string& text) { return sealpipe::ProtectText(text); }

// Built once, on the first call, and copied while the lock is held, so the returned reference
// points at this copy and not at the shared state that Packed rebuilds. The caller must not hold
// ModuleLock, since a std::mutex cannot be locked twice by one thread.
const std::u16string& Credential() {
  static const std::u16string credential = [] {
    sealpipe::ModuleState& state = sealpipe::State();
    std::lock_guard<std::mutex> guard(state.ModuleLock);
    sealpipe::BuildCredential();
    return state.CredentialText;
  }();
  return credential;
}

// The fields of one wire message, any of them free to lie.
struct Wire {
  // Seeds fill these fields by position, as in Wire{6, 7, token, rest}, so reordering them changes
  // seeds. The order also differs from the wire, where the total length comes first.
  uint8_t type = 6;
  uint32_t value = 1;
  Bytes token;
  Bytes rest;                 // sealed payload, integer or text list
  // Signed 64-bit, so that -1 can mean "not set" while every 32-bit value, 0xFFFFFFFF included,
  // can still be written as a lie.
  int64_t total_length = -1;  // -1: the true total
  int64_t token_length = -1;  // -1: the true size of `token`

  // The 13 fixed bytes are total length (4), type (1), value (4) and token length (4). With a
  // 20-byte token and a 30-byte rest the true total is 63. Only the two length fields can lie;
  // token and rest are written whole whatever the lengths say.
  Bytes Encode() const {
    Bytes out;
    const uint64_t true_total = 13 + token.size() + rest.size();
    AppendLittleEndian32(out, static_cast<uint32_t>(total_length < 0 ? true_total : total_length));
    out.push_back(type);
    AppendLittleEndian32(out, value);
    AppendLittleEndian32(out,
                         static_cast<uint32_t>(token_length < 0 ? token.size() : token_length));
    out.insert(out.end(), token.begin(), token.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
};

// A message as this library's own sender packs it.
Bytes Packed(uint8_t type, uint32_t value, const std::u16string& payload) {
  // The lock is held from building the credential until the message is packed, so no other holder
  // of it can change the state in between. As with Credential(), the caller must not hold it
  // already.
  sealpipe::ModuleState& state = sealpipe::State();
  std::lock_guard<std::mutex> guard(state.ModuleLock);
  sealpipe::BuildCredential();
  sealpipe::RefreshProtectedCredential();
  return IPC_ContextMenus::IPCIf().PackMessage(type, value, payload);
}

// Eight bytes, low byte first, not sealed. The cast to unsigned gives negative values their two's
// complement bytes: -2 becomes FE followed by seven FF.
Bytes Integer(int64_t value) {
  Bytes out;
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
  }
  return out;
}

// Each text is sealed on its own and preceded by the 4-byte size of its sealed form. There is no
// item count and no terminator, so an empty list is zero bytes long.
Bytes TextList(const std::vector<std::u16string>& texts) {
  Bytes out;
  for (const std::u16string& text : texts) {
    const Bytes sealed = Seal(text);
    AppendLittleEndian32(out, static_cast<uint32_t>(sealed.size()));
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

// size must not exceed bytes.size(), or the end iterator is out of range.
Bytes Prefix(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// The name becomes part of the file name, so it must be unique within one list; a second seed of
// the same name would overwrite the first.
struct Seed {
  std::string name;
  Bytes bytes;
};

// Well-formed messages come from Packed. Those with a foreign or damaged token, another body shape
// or a false length are put together with Wire, and a few are edited after encoding.
std::vector<Seed> MessageSeeds() {
  const Bytes token = Seal(Credential());
  const Bytes foreign_token = Seal(u"OtherProduct2.0.0.0");
  if (token.empty() || foreign_token.empty()) Fail("sealing failed");
  Bytes damaged_token = token;
  // Flipping one bit keeps the token's length, so every length field stays true and only the
  // sealed content is wrong. back() relies on the emptiness check above.
  damaged_token.back() ^= 0x01;

  const Bytes plain = Packed(6, 1, u"open C:\\Users\\me\\report.txt");
  // Value 120 appears with both the right and a foreign credential because it keeps its payload
  // either way. 0xFFFFFFFF reads as -1, the same value a failed check delivers. The embedded-zero
  // text needs its explicit length of 12, or it would end at the zero.
  std::vector<Seed> seeds = {
      {"valid-text", plain},
      {"valid-empty-payload", Packed(3, 0, u"")},
      {"valid-value-120", Packed(9, 120, u"kept either way")},
      {"valid-value-ffffffff", Packed(1, 0xFFFFFFFF, u"minus one")},
      {"valid-non-ascii", Packed(255, 42, u"h\u00e9llo \u4e16\u754c \U0001F600")},
      {"valid-embedded-zero", Packed(6, 2, std::u16string(u"before\0after", 12))},
      {"valid-lone-surrogate", Packed(6, 3, std::u16string(1, char16_t{0xD800}) + u"x")},
      {"valid-long-payload", Packed(6, 4, std::u16string(3000, u'w'))},
      {"foreign-credential", Wire{6, 7, foreign_token, Seal(u"dropped")}.Encode()},
      {"foreign-credential-value-120", Wire{6, 120, foreign_token, Seal(u"kept")}.Encode()},
      {"damaged-credential", Wire{6, 8, damaged_token, Seal(u"dropped")}.Encode()},
      {"no-credential", Wire{6, 9, {}, Seal(u"passes only without a credential")}.Encode()},
      {"integer-body", Wire{5, 10, token, Integer(-2)}.Encode()},
      {"integer-body-foreign", Wire{5, 11, foreign_token, Integer(INT64_MAX)}.Encode()},
      {"integer-body-short", Wire{5, 12, token, Prefix(Integer(7), 7)}.Encode()},
      {"text-list-body", Wire{4, 13, token, TextList({u"first", u"", u"third"})}.Encode()},
      {"text-list-foreign", Wire{4, 14, foreign_token, TextList({u"a", u"b"})}.Encode()},
      {"text-list-empty", Wire{4, 15, token, {}}.Encode()},
  };
  // The last byte is dropped after encoding, so the total length still counts it and declares one
  // byte more than is present.
  Bytes list_cut = Wire{4, 16, token, TextList({u"whole", u"cut"})}.Encode();
  list_cut.pop_back();
  seeds.push_back({"text-list-cut-item", list_cut});
  // The two bytes are appended after encoding: half of a length field, lying beyond the declared
  // total.
  Bytes list_short_length = Wire{4, 17, token, TextList({u"whole"})}.Encode();
  list_short_length.insert(list_short_length.end(), {2, 0});
  seeds.push_back({"text-list-cut-length", list_short_length});
  Bytes list_length_only = Wire{4, 18, token, TextList({u"whole"})}.Encode();
  list_length_only.insert(list_length_only.end(), {5, 0, 0, 0});
  seeds.push_back({"text-list-length-without-item", list_length_only});

  // Cut short, as by a client that closed early.
  for (const size_t size : {size_t{3}, size_t{4}, size_t{5}, size_t{12}, size_t{13},
                            13 + token.size() - 1, 13 + token.size(), plain.size() - 1}) {
    // The sizes sit on field edges: 3 and 4 around the total length, 5 just after the type, 12 and
    // 13 around the end of the fixed fields, the others around the end of the token and one byte
    // short of the whole. The total still declares the full message.
    seeds.push_back({"truncated-" + std::to_string(size), Prefix(plain, size)});
  }

  // Lengths that lie about the bytes that follow them.
  Wire lying{6, 20, token, Seal(u"payload")};
  lying.total_length = 0xFFFFFFFF;
  seeds.push_back({"total-length-max", lying.Encode()});
  // One less than the fixed fields and the token need, so total - 13 - token length is -1, which
  // becomes a huge count in unsigned arithmetic.
  lying.total_length = 13 + static_cast<int64_t>(token.size()) - 1;
  seeds.push_back({"total-length-below-token", lying.Encode()});
  lying.total_length = 13 + static_cast<int64_t>(token.size() + lying.rest.size()) + 1;
  seeds.push_back({"total-length-one-past", lying.Encode()});
  // Zero is a value of its own here; only a negative number asks Encode for the true total.
  lying.total_length = 0;
  seeds.push_back({"total-length-zero", lying.Encode()});
  // Restores the true total, so that in the following seeds the token length is the only lie.
  lying.total_length = -1;
  lying.token_length = 0xFFFFFFFF;
  seeds.push_back({"token-length-max", lying.Encode()});
  // Lengths whose sums wrap to small numbers in 32-bit arithmetic: 8 + token_length, and
  // 13 + token_length.
  lying.token_length = 0xFFFFFFF8;
  // 8 + 0xFFFFFFF8 is exactly 2^32, which is 0 in 32 bits.
  seeds.push_back({"token-length-wraps-offset", lying.Encode()});
  lying.token_length = 0xFFFFFFF3;
  // 13 + 0xFFFFFFF3 is likewise 2^32, so this sum wraps to 0 as well.
  seeds.push_back({"token-length-wraps-total", lying.Encode()});
  lying.token_length = static_cast<int64_t>(token.size() + lying.rest.size()) + 1;
  seeds.push_back({"token-length-one-past", lying.Encode()});
  Bytes trailing = plain;
  trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  seeds.push_back({"trailing-bytes", trailing});

  // Exactly the fixed fields, and less.
  seeds.push_back({"fixed-fields-only", Wire{6, 21, {}, {}}.Encode()});
  seeds.push_back({"fixed-fields-value-120", Wire{6, 120, {}, {}}.Encode()});
  Wire zero_total{0, 0, {}, {}};
  zero_total.total_length = 0;
  seeds.push_back({"fixed-fields-zero-total", zero_total.Encode()});
  seeds.push_back({"tiny-empty", {}});
  // 0x0D declares a total of 13, the size of the fixed fields alone, which none of these tiny
  // inputs reaches.
  seeds.push_back({"tiny-1", {0x0D}});
  seeds.push_back({"tiny-4", {0x0D, 0, 0, 0}});
  seeds.push_back({"tiny-5", {0x0D, 0, 0, 0, 6}});
  return seeds;
}

// A client's writes in the request fuzzer's input layout (see fuzz_request_assembly.cpp).
Bytes ClientStream(uint8_t flags, const std::vector<Bytes>& writes) {
  // The count takes one byte and each size two, hence the limits of 255 writes and 65535 bytes.
  // All sizes come before all contents: the writes {2, 0} and {0} with flags 1 give 01 02 02 00 01
  // 00 02 00 00.
  if (writes.size() > 255) Fail("too many writes for one seed");
  Bytes out = {flags, static_cast<uint8_t>(writes.size())};
  for (const Bytes& write : writes) {
    if (write.size() > 0xFFFF) Fail("a write too large for one seed");
    out.push_back(static_cast<uint8_t>(write.size()));
    out.push_back(static_cast<uint8_t>(write.size() >> 8));
  }
  for (const Bytes& write : writes) out.insert(out.end(), write.begin(), write.end());
  return out;
}

// Cuts bytes into consecutive writes and adds the remainder as a last one, so n sizes give n + 1
// writes. Sizes {4, 9} separate the total length, the other fixed fields and the rest. The sizes
// must not add up to more than bytes.size(); if they match it, the last write is empty.
std::vector<Bytes> Split(const Bytes& bytes, std::vector<size_t> sizes) {
  std::vector<Bytes> writes;
  size_t offset = 0;
  for (const size_t size : sizes) {
    writes.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    offset += size;
  }
  writes.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
  return writes;
}

std::vector<Seed> RequestSeeds() {
  // These bits must match DecodeClient. Bits 2-3 index kPipeEnds, so 2 << 2 picks the third entry,
  // a successful read of zero bytes; leaving them clear picks the broken pipe.
  constexpr uint8_t kBuilt = 1;
  constexpr uint8_t kNoCallback = 2;
  constexpr uint8_t kEndsNotConnected = 1 << 2;
  constexpr uint8_t kEndsZeroWrite = 2 << 2;
  constexpr uint8_t kEndsOtherError = 3 << 2;

  const Bytes plain = Packed(6, 1, u"open C:\\Users\\me\\report.txt");
  const Bytes value_120 = Wire{6, 120, Seal(u"OtherProduct2.0.0.0"), Seal(u"kept")}.Encode();
  const Bytes foreign = Wire{6, 7, Seal(u"OtherProduct2.0.0.0"), Seal(u"dropped")}.Encode();
  // 3500 UTF-16 units are 7000 bytes before sealing, against a 4096-byte read buffer. The split at
  // 4097 below makes the first write arrive as a full buffer plus a read of a single byte.
  const Bytes large = Packed(6, 2, std::u16string(3500, u'L'));  // more than one read buffer
  // Only the size of this vector is used. It stops at 254 because Split adds the remainder as one
  // more write, which reaches the 255 that ClientStream accepts.
  Bytes byte_by_byte_sizes(plain.size() > 254 ? 254 : plain.size() - 1, 1);

  // A zero-length write ends the request, so whatever follows it stays unread. The total of 2 in
  // pieces tests that all four length bytes are awaited: after 2 and 3 bytes the total is already
  // covered, but CheckAssembly expects the loop to stop only at 5.
  std::vector<Seed> seeds = {
      {"one-write", ClientStream(kBuilt, {plain})},
      {"one-write-no-credential", ClientStream(0, {plain})},
      {"one-write-no-callback", ClientStream(kBuilt | kNoCallback, {plain})},
      {"two-writes-2-then-rest", ClientStream(kBuilt, Split(plain, {2}))},
      {"three-writes", ClientStream(kBuilt, Split(plain, {4, 9}))},
      {"byte-by-byte",
       ClientStream(kBuilt, Split(plain, std::vector<size_t>(byte_by_byte_sizes.size(), 1)))},
      {"larger-than-buffer", ClientStream(kBuilt, {large})},
      {"larger-than-buffer-two-writes", ClientStream(kBuilt, Split(large, {4097}))},
      {"value-120-foreign", ClientStream(kBuilt, {value_120})},
      {"foreign-credential", ClientStream(kBuilt, {foreign})},
      {"zero-length-write-first", ClientStream(kBuilt, {{}, plain})},
      {"zero-length-write-midway", ClientStream(kBuilt, {Prefix(plain, 6), {}, plain})},
      {"closed-early", ClientStream(kBuilt, {Prefix(plain, plain.size() - 3)})},
      {"closed-early-not-connected",
       ClientStream(kBuilt | kEndsNotConnected, {Prefix(plain, plain.size() - 3)})},
      {"closed-early-zero-write",
       ClientStream(kBuilt | kEndsZeroWrite, {Prefix(plain, plain.size() - 3)})},
      {"closed-early-other-error",
       ClientStream(kBuilt | kEndsOtherError, {Prefix(plain, plain.size() - 3)})},
      {"closed-after-3-bytes", ClientStream(kBuilt, {Prefix(plain, 3)})},
      {"nothing-written", ClientStream(kBuilt, {})},
      {"declared-total-zero", ClientStream(kBuilt, {{0, 0, 0, 0, 6, 1, 0, 0, 0}})},
      {"declared-total-2-in-pieces", ClientStream(kBuilt, {{2, 0}, {0}, {0, 6}})},
  };
  // Extra bytes in the write that completes the total belong to the request, as every byte a read
  // delivers is kept. In the next seed they form a write of their own, which must not be read.
  Bytes with_trailing = plain;
  with_trailing.insert(with_trailing.end(), {1, 2, 3, 4});
  seeds.push_back({"trailing-bytes-same-write", ClientStream(kBuilt, {with_trailing})});
  seeds.push_back({"next-write-not-read", ClientStream(kBuilt, {plain, {9, 9, 9}})});
  Bytes short_total = plain;
  // Replaces only the low byte of the total, so it declares 13 as long as plain is shorter than
  // 256 bytes. The first write of 13 then completes the request and the rest stays unread.
  short_total[0] = 13;
  seeds.push_back({"declared-total-short", ClientStream(kBuilt, Split(short_total, {13}))});
  return seeds;
}

std::vector<Seed> CodePageSeeds() {
  // The size is passed because some texts hold a zero byte; it must stay within the literal's
  // storage.
  auto text = [](const char* bytes, size_t size) {
    return Bytes(reinterpret_cast<const uint8_t*>(bytes),
                 reinterpret_cast<const uint8_t*>(bytes) + size);
  };
  // Low byte first, the order in which the fuzz target reads units back: U+4E16 becomes 16 4E.
  auto units = [](std::u16string wide) {
    Bytes out;
    for (const char16_t unit : wide) {
      out.push_back(static_cast<uint8_t>(unit));
      out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return out;
  };
  // Some inputs sit on a limit: F4 8F BF BF is U+10FFFF, the highest code point, and F4 90 80 80
  // would be one above it. \x62 stands for the letter b, which written plainly would be taken as
  // another digit of the escape before it.
  return {
      {"ascii", text("\\\\.\\pipe\\SyncFilePipe", 21)},
      {"ascii-blocks", text("SealPipe1.0.0.0 and more ASCII text.", 36)},
      {"two-byte", text("h\xC3\xA9llo \xC3\xBC", 10)},
      {"three-byte", text("\xE4\xB8\x96\xE7\x95\x8C \xE2\x82\xAC", 10)},
      {"four-byte", text("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", 8)},
      {"bom", text("\xEF\xBB\xBFtext", 7)},
      {"embedded-zero", text("before\0after", 12)},
      {"lone-continuation", text("a\x80\x62", 3)},
      {"overlong", text("\xC0\xAF\xE0\x80\xAF", 5)},
      {"encoded-surrogate", text("\xED\xA0\x80\xED\xBF\xBF", 6)},
      {"above-max", text("\xF4\x90\x80\x80\xF5\x80", 6)},
      {"cut-sequence", text("ok \xE2\x82", 5)},
      {"cut-four-byte", text("\xF0\x9F\x98", 3)},
      {"high-bytes", text("\xFE\xFF\xC1\xF8", 4)},
      {"odd-length", text("abc", 3)},
      {"units-pair", units(u"\U0001F600 ok")},
      {"units-lone-high", units(std::u16string(1, char16_t{0xD800}) + u"A")},
      {"units-lone-low", units(std::u16string(1, char16_t{0xDC00}) + u"B")},
      {"units-high-high-low", units(std::u16string({0xD83D, 0xD83D, 0xDE00}))},
      {"units-high-at-end", units(std::u16string(u"xyz") + char16_t{0xDBFF})},
      {"units-embedded-zero", units(std::u16string(u"ab\0cd", 5))},
      {"units-bmp", units(u"\u00e9\u4e16\uFFFD\uFEFF")},
  };
}

// Makes only the last directory level, so the parent must exist. Files from earlier runs whose
// names are no longer in the list are left in place.
void WriteSeeds(const std::string& directory, const std::vector<Seed>& seeds) {
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + directory);
  for (const Seed& seed : seeds) {
    const std::string path = directory + "/seed-" + seed.name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(seed.bytes.data()),
               static_cast<std::streamsize>(seed.bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // covers all three steps.
    if (!file.flush()) Fail("cannot write " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool fuzz_key = false;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fuzz-key") == 0) {
      fuzz_key = true;
    } else if (output.empty() && argv[i][0] != '-') {
      output = argv[i];
    } else {
      // An unknown option or a second directory clears the output, which leads to the usage
      // message below.
      output.clear();
      break;
    }
  }
  if (output.empty()) {
    std::fprintf(stderr, "usage: %s [--fuzz-key] OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  // Before anything seals: the key is read once per process.
  if (fuzz_key && !InstallFuzzKey()) Fail("cannot install the fuzzing key");
  // A full round trip is tried before any directory is made, so a setup that cannot seal or open
  // leaves no half-written corpus.
  const Bytes probe = Seal(u"probe");
  if (probe.empty() ||
      sealpipe::UnprotectText(probe.data(), static_cast<uint32_t>(probe.size())) != u"probe") {
    Fail("sealing does not work here");
  }
  // Must come before WriteSeeds, which makes only the directory of each target beneath it.
  if (mkdir(output.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + output);
  WriteSeeds(output + "/fuzz_message_codec", MessageSeeds());
  WriteSeeds(output + "/fuzz_request_assembly", RequestSeeds());
  WriteSeeds(output + "/fuzz_code_page", CodePageSeeds());
  // The codec reads the same input as UTF-8, UTF-16 and UTF-32, as the code page does the first
  // two.
  WriteSeeds(output + "/fuzz_utf", CodePageSeeds());
  return 0;
}
