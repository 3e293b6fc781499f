// Sealing for the current user account, on both backends: round trips, damage, and on Linux the
// blob layout and its nonces.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sealing_test_support.h"

namespace {

using namespace sealpipe::test::sealing;

// ---------------------------------------------------------------------------------------------
// Both platforms

struct Payload {
  const char* name;
  Bytes bytes;
};

// Parameters print as their names in test listings and failure messages.
void PrintTo(const Payload& payload, std::ostream* out) { *out << payload.name; }

std::vector<Payload> RoundTripPayloads() {
  Bytes every_byte_value(256);
  for (size_t index = 0; index < every_byte_value.size(); ++index) {
    every_byte_value[index] = static_cast<uint8_t>(index);
  }
  return {
      {"OneByte", {0x41}},
      {"ZeroByte", {0x00}},
      // UTF-16LE "a", NUL, "b": the zero unit must survive.
      {"Utf16WithZeroUnit", {0x61, 0x00, 0x00, 0x00, 0x62, 0x00}},
      {"EveryByteValue", every_byte_value},
      {"FourKibibytes", PseudoRandomBytes(4096, 1)},
      {"LargerThanPipeBuffer", PseudoRandomBytes(70000, 2)},
  };
}

class SealingRoundTripTest : public SealingTest, public ::testing::WithParamInterface<Payload> {};

TEST_P(SealingRoundTripTest, OpensToTheSealedBytes) {
  const Bytes& payload = GetParam().bytes;
  const Bytes blob = Seal(payload);
  ASSERT_FALSE(blob.empty());
  EXPECT_GT(blob.size(), payload.size());
  const OpenResult result = Open(blob);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.opened, payload);
}

INSTANTIATE_TEST_SUITE_P(Payloads, SealingRoundTripTest, ::testing::ValuesIn(RoundTripPayloads()),
                         [](const ::testing::TestParamInfo<Payload>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SealingTest, SealingTheSameBytesTwiceGivesDifferentBlobs) {
  const Bytes payload = {'s', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
  const Bytes first = Seal(payload);
  const Bytes second = Seal(payload);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const Bytes* blob : {&first, &second}) {
    const OpenResult result = Open(*blob);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.opened, payload);
  }
}

TEST_F(SealingTest, BlobWithFlippedLastByteDoesNotOpen) {
  Bytes blob = Seal(PseudoRandomBytes(100, 3));
  ASSERT_FALSE(blob.empty());
  blob.back() ^= 0x01;
  const OpenResult result = Open(blob);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.opened.empty());
}

TEST_F(SealingTest, TruncatedBlobDoesNotOpen) {
  const Bytes blob = Seal(PseudoRandomBytes(64, 4));
  ASSERT_FALSE(blob.empty());
  for (const size_t size : {size_t{0}, size_t{1}, blob.size() / 2, blob.size() - 1}) {
    SCOPED_TRACE("first " + std::to_string(size) + " of " + std::to_string(blob.size()) + " bytes");
    const OpenResult result = Open(blob, size);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.opened.empty());
  }
}

TEST_F(SealingTest, FailedSealLeavesNoOldOutputBehind) {
  // A null pointer with a non-zero size is the one input no backend can seal.
  Bytes sealed = {1, 2, 3};
  EXPECT_FALSE(SealForCurrentUser(nullptr, 5, sealed));
  EXPECT_TRUE(sealed.empty());
}

// A message is sealed into its place after the fields before it, and opened into a buffer that
// held the previous message: neither may touch the bytes around it or keep old ones.
TEST_F(SealingTest, AppendedBlobLeavesWhatPrecedesItAndReusedOutputHoldsOnlyTheOpening) {
  const Bytes prefix = {9, 8, 7, 6, 5};
  const Bytes payload = PseudoRandomBytes(3000, 7);
  Bytes message = prefix;
  ASSERT_TRUE(
      AppendSealedForCurrentUser(payload.data(), static_cast<uint32_t>(payload.size()), message));
  ASSERT_GT(message.size(), prefix.size() + payload.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), message.begin()));

  Bytes opened = PseudoRandomBytes(10000, 8);
  ASSERT_TRUE(OpenForCurrentUser(message.data() + prefix.size(),
                                 static_cast<uint32_t>(message.size() - prefix.size()), opened));
  EXPECT_EQ(opened, payload);

  message[message.size() - 1] ^= 0x01;
  EXPECT_FALSE(OpenForCurrentUser(message.data() + prefix.size(),
                                  static_cast<uint32_t>(message.size() - prefix.size()), opened));
  EXPECT_TRUE(opened.empty());

  // A failed append changes nothing.
  const Bytes before = message;
  EXPECT_FALSE(AppendSealedForCurrentUser(nullptr, 5, message));
  EXPECT_EQ(message, before);
}

// A sender seals a payload where it lies in its message: right after the room the sealing needs,
// or a byte further on, where that room ends at an odd offset. The blob then starts where the
// room does, the bytes before it stay, and it opens to the payload.
TEST_F(SealingTest, SealedInPlaceLeavesWhatPrecedesItAndOpensToThePayload) {
  const Bytes prefix = {9, 8, 7, 6, 5};
  for (const size_t size : {size_t{1}, size_t{3000}, size_t{70001}}) {
    for (const size_t shift : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(shift) + " past the room");
      const Bytes payload = PseudoRandomBytes(size, 11 + static_cast<uint32_t>(shift));
      const size_t plain_start = prefix.size() + SealingHeadroom() + shift;
      Bytes message = prefix;
      message.resize(plain_start, 0xAB);
      message.insert(message.end(), payload.begin(), payload.end());
      ASSERT_TRUE(SealInPlaceForCurrentUser(message, prefix.size(), plain_start));
      EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), message.begin()));
      const Bytes blob(message.begin() + static_cast<std::ptrdiff_t>(prefix.size()), message.end());
      EXPECT_EQ(blob.size(), Seal(payload).size());
      const OpenResult result = Open(blob);
      ASSERT_TRUE(result.ok);
      EXPECT_EQ(result.opened, payload);
    }
  }
  // A text that starts before the room ends is refused, and cut off with the room.
  if (SealingHeadroom() == 0) return;
  Bytes message = prefix;
  message.resize(prefix.size() + SealingHeadroom() - 1, 0xAB);
  message.push_back(0x41);
  EXPECT_FALSE(SealInPlaceForCurrentUser(message, prefix.size(), message.size() - 1));
  EXPECT_EQ(message, prefix);
}

TEST_F(SealingTest, ConcurrentFirstUseFromManyThreadsAgreesOnOneKey) {
  constexpr int kThreads = 16;
  std::vector<Bytes> payloads;
  for (int index = 0; index < kThreads; ++index) {
    payloads.push_back(PseudoRandomBytes(20 + index, 100 + index));
  }
  std::vector<Bytes> blobs(kThreads);
  RunTogether(kThreads, [&](int index) { blobs[index] = Seal(payloads[index]); });
  for (int index = 0; index < kThreads; ++index) {
    SCOPED_TRACE("thread " + std::to_string(index));
    ASSERT_FALSE(blobs[index].empty());
    const OpenResult result = Open(blobs[index]);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.opened, payloads[index]);
#if !defined(_WIN32)
    // The key in memory is the key on disk, which the next process will read.
    EXPECT_EQ(OpenWithKey(ReadFileBytes(KeyPath()), blobs[index]), payloads[index]);
#endif
  }
}

#if !defined(_WIN32)

// ---------------------------------------------------------------------------------------------
// Linux: blob format and damage anywhere

TEST_F(SealingTest, BlobIsNonceThenSecretboxUnderTheKeyFile) {
  const Bytes payload = PseudoRandomBytes(33, 5);
  const Bytes blob = Seal(payload);
  ASSERT_EQ(blob.size(), kNonceSize + kMacSize + payload.size());
  EXPECT_EQ(OpenWithKey(ReadFileBytes(KeyPath()), blob), payload);
}

TEST_F(SealingTest, BlobWithAnyByteFlippedDoesNotOpen) {
  const Bytes original = Seal(PseudoRandomBytes(10, 6));
  ASSERT_FALSE(original.empty());
  // Nonce, MAC and ciphertext alike: every position is covered by the MAC.
  for (size_t position = 0; position < original.size(); ++position) {
    SCOPED_TRACE("byte " + std::to_string(position));
    Bytes damaged = original;
    damaged[position] ^= 0x80;
    const OpenResult result = Open(damaged);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.opened.empty());
  }
}

TEST_F(SealingTest, EmptyInputSealsToAnEmptyOpening) {
  // The codec never seals empty data, but the backend still has to be consistent about it.
  Bytes blob;
  const uint8_t unused = 0;
  ASSERT_TRUE(SealForCurrentUser(&unused, 0, blob));
  ASSERT_EQ(blob.size(), kNonceSize + kMacSize);
  const OpenResult opened = Open(blob);
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(opened.opened.empty());

  // A blob of exactly nonce and MAC that was not sealed by us is still refused.
  const OpenResult forged = Open(Bytes(kNonceSize + kMacSize, 0));
  EXPECT_FALSE(forged.ok);
  EXPECT_TRUE(forged.opened.empty());
  const OpenResult short_by_one = Open(blob, blob.size() - 1);
  EXPECT_FALSE(short_by_one.ok);
}

// ---------------------------------------------------------------------------------------------
// Linux: nonces

Bytes NonceOf(const Bytes& blob) {
  return Bytes(blob.begin(),
               blob.begin() + static_cast<std::ptrdiff_t>(std::min(blob.size(), kNonceSize)));
}

TEST_F(SealingTest, ThreadsSealingAtOnceNeverShareANonce) {
  constexpr int kThreads = 8;
  constexpr int kSealsEach = 500;
  std::vector<std::vector<Bytes>> nonces(kThreads);
  RunTogether(kThreads, [&](int index) {
    for (int seal = 0; seal < kSealsEach; ++seal) {
      nonces[index].push_back(NonceOf(Seal({static_cast<uint8_t>(seal)})));
    }
  });
  std::set<Bytes> distinct;
  for (const std::vector<Bytes>& own : nonces) {
    for (const Bytes& nonce : own) {
      ASSERT_EQ(nonce.size(), kNonceSize);
      distinct.insert(nonce);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kSealsEach));
}

// A forked child starts from a copy of its parent's memory, nonce state included; it must not
// go on to seal under the nonces its parent seals under next.
TEST_F(SealingTest, ForkedChildNeverSealsUnderItsParentsNextNonces) {
  constexpr int kSeals = 16;
  ASSERT_FALSE(Seal({1}).empty());
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    for (int seal = 0; seal < kSeals; ++seal) {
      const Bytes blob = Seal({2});
      if (blob.size() < kNonceSize ||
          write(result[1], blob.data(), kNonceSize) != static_cast<ssize_t>(kNonceSize)) {
        _exit(1);
      }
    }
    _exit(0);
  }
  close(result[1]);
  std::set<Bytes> parents;
  for (int seal = 0; seal < kSeals; ++seal) {
    parents.insert(NonceOf(Seal({3})));
  }
  Bytes childs;
  uint8_t chunk[256];
  for (ssize_t count; (count = read(result[0], chunk, sizeof(chunk))) != 0;) {
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    childs.insert(childs.end(), chunk, chunk + count);
  }
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(childs.size(), kSeals * kNonceSize);
  EXPECT_EQ(parents.size(), static_cast<size_t>(kSeals));
  for (size_t offset = 0; offset < childs.size(); offset += kNonceSize) {
    const Bytes nonce(childs.begin() + static_cast<std::ptrdiff_t>(offset),
                      childs.begin() + static_cast<std::ptrdiff_t>(offset + kNonceSize));
    EXPECT_EQ(parents.count(nonce), 0u) << "the child sealed under a nonce of its parent";
  }
}

#endif  // !_WIN32

}  // namespace
