// DPAPI sealing in the current user's scope.
#include <windows.h>

#include <dpapi.h>

#include <new>

#include "platform/platform.h"

namespace sealpipe::platform {
namespace {

// DPAPI's output is LocalAlloc'ed by crypt32. Opened plaintext is wiped before it is freed: the
// heap block would otherwise keep it until reused.
void ReleaseOutput(DATA_BLOB& output, bool wipe) noexcept {
  if (output.pbData != nullptr) {
    if (wipe) SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
  }
  output.pbData = nullptr;
  output.cbData = 0;
}

// Copies DPAPI's output and releases it on every path, including a failed copy. Appends to
// `destination`, which keeps what it held when the copy fails.
bool TakeOutput(DATA_BLOB& output, bool wipe, std::vector<uint8_t>& destination) noexcept {
  bool copied = true;
  try {
    destination.insert(destination.end(), output.pbData, output.pbData + output.cbData);
  } catch (...) {
    copied = false;
  }
  ReleaseOutput(output, wipe);
  return copied;
}

}  // namespace

bool AppendSealedForCurrentUser(const uint8_t* data, uint32_t size,
                                std::vector<uint8_t>& sealed) noexcept {
  if (data == nullptr && size != 0) return false;
  // DPAPI never writes through the input blob; its field is not const only for C's sake.
  DATA_BLOB input{size, const_cast<BYTE*>(data)};
  DATA_BLOB output{0, nullptr};
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) return false;
  return TakeOutput(output, false, sealed);
}

size_t SealingHeadroom() noexcept { return 0; }

bool SealInPlaceForCurrentUser(std::vector<uint8_t>& buffer, size_t start,
                               size_t plain_start) noexcept {
  bool sealed = false;
  if (plain_start >= start && plain_start <= buffer.size() &&
      buffer.size() - plain_start <= MAXDWORD) {
    DATA_BLOB input{static_cast<DWORD>(buffer.size() - plain_start), buffer.data() + plain_start};
    DATA_BLOB output{0, nullptr};
    if (CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
      // DPAPI seals into a block of its own; the blob then takes the text's place.
      buffer.resize(start);
      sealed = TakeOutput(output, false, buffer);
    }
  }
  if (!sealed) buffer.resize(start < buffer.size() ? start : buffer.size());
  return sealed;
}

bool SealedBlobsMayBeKept() noexcept {
  // A thread token exists only while the thread impersonates; the process's token is the one
  // DPAPI seals for otherwise.
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    CloseHandle(token);
    return false;
  }
  return GetLastError() == ERROR_NO_TOKEN;
}

bool OpenForCurrentUser(const uint8_t* data, uint32_t size, std::vector<uint8_t>& opened) noexcept {
  opened.clear();
  if (data == nullptr || size == 0) return false;
  DATA_BLOB input{size, const_cast<BYTE*>(data)};
  DATA_BLOB output{0, nullptr};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) return false;
  return TakeOutput(output, true, opened);
}

// DPAPI follows the user's master keys itself and still opens blobs sealed under earlier ones:
// nothing this process sealed goes stale.
uint64_t SealingKeyGeneration() noexcept { return 0; }

bool OpenInPlaceForCurrentUser(uint8_t* data, uint32_t size, OpenedBytesUse use,
                               void* context) noexcept {
  if (data == nullptr || size == 0) return false;
  DATA_BLOB input{size, data};
  DATA_BLOB output{0, nullptr};
  // DPAPI has no way to open into the caller's bytes: its own block is lent to `use` instead of
  // being copied, and wiped and freed right after.
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) return false;
  use(context, output.pbData, output.cbData);
  ReleaseOutput(output, true);
  return true;
}

}  // namespace sealpipe::platform
