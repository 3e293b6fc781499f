// The codec alone, without pipes. The codec seals through the platform layer directly and has no
// seam to swap the sealing out, so its own cost is measured as a difference: PackMessage plus
// ParseMessage, minus exactly the sealing calls those two make (one seal of the payload, one
// open of the credential, one open of the payload, with the same sizes).
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "client/message_preparation.h"
#include "codec/message.h"
#include "codec/module_state.h"
#include "codec/text_conversion.h"
#include "platform/platform.h"

namespace sealpipe::bench {
namespace {

constexpr size_t kTextSize = 100;
constexpr MessageType kType = 7;
constexpr MessageValue kValue = 42;

// The credential as the codec currently seals it; what every message carries.
std::vector<uint8_t> CurrentProtectedCredential() {
  ModuleState& state = State();
  std::lock_guard<std::mutex> guard(state.ModuleLock);
  BuildCredential();
  RefreshProtectedCredential();
  return state.ProtectedCredential;
}

// The bytes the codec hands to the sealing call for `text`: its UTF-16 units, little-endian.
std::vector<uint8_t> SealedForm(const std::u16string& text) {
  std::vector<uint8_t> plain;
  for (const char16_t unit : text) {
    plain.push_back(static_cast<uint8_t>(unit & 0xFF));
    plain.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return plain;
}

void SetPerOperationCounter(benchmark::State& state) {
  state.counters["s_per_op"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
}

void PackAndParse(benchmark::State& state) {
  const std::u16string payload = AnsiToWide(BenchText(static_cast<size_t>(state.range(0))));
  CurrentProtectedCredential();
  ModuleState& module_state = State();
  for (auto _ : state) {
    std::vector<uint8_t> message;
    {
      std::lock_guard<std::mutex> guard(module_state.ModuleLock);
      message = IPC_ContextMenus::IPCIf().PackMessage(kType, kValue, payload);
    }
    const ReceivedMessage received(message);
    std::u16string parsed;
    const int32_t value = IPC_ContextMenus::IPCIf().ParseMessage(received, parsed);
    benchmark::DoNotOptimize(parsed.data());
    if (value != static_cast<int32_t>(kValue) || parsed != payload) {
      state.SkipWithError("the parsed message differs from the packed one");
    }
  }
  SetPerOperationCounter(state);
}

void SealingOnly(benchmark::State& state) {
  const std::vector<uint8_t> credential = CurrentProtectedCredential();
  const std::vector<uint8_t> plain = SealedForm(AnsiToWide(BenchText(static_cast<size_t>(state.range(0)))));
  const uint32_t plain_size = static_cast<uint32_t>(plain.size());
  const uint32_t credential_size = static_cast<uint32_t>(credential.size());
  for (auto _ : state) {
    std::vector<uint8_t> sealed;
    std::vector<uint8_t> opened_credential;
    std::vector<uint8_t> opened_payload;
    const bool ok =
        platform::SealForCurrentUser(plain.data(), plain_size, sealed) &&
        platform::OpenForCurrentUser(credential.data(), credential_size, opened_credential) &&
        platform::OpenForCurrentUser(sealed.data(), static_cast<uint32_t>(sealed.size()),
                                     opened_payload);
    benchmark::DoNotOptimize(opened_payload.data());
    if (!ok) state.SkipWithError("sealing failed");
  }
  SetPerOperationCounter(state);
}

// What a sender does under ModuleLock for each message: seal the credential afresh, seal the
// payload, pack. Its time is how long one sender keeps every other sender waiting.
void PrepareOnly(benchmark::State& state) {
  const std::u16string payload = AnsiToWide(BenchText(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    const std::vector<uint8_t> message = PrepareMessage(kType, kValue, payload);
    benchmark::DoNotOptimize(message.data());
    if (message.empty()) state.SkipWithError("PrepareMessage failed");
  }
  SetPerOperationCounter(state);
}

}  // namespace

void RegisterCodecBenchmarks() {
  benchmark::RegisterBenchmark("codec/PackMessage+ParseMessage", PackAndParse)
      ->ArgName("text")
      ->Arg(kTextSize);
  benchmark::RegisterBenchmark("codec/sealing_only", SealingOnly)->ArgName("text")->Arg(kTextSize);
  benchmark::RegisterBenchmark("codec/PrepareMessage", PrepareOnly)->ArgName("text")->Arg(kTextSize);
}

}  // namespace sealpipe::bench
