// Sealed credentials this process has already opened and found right, so that a byte-identical
// blob is not opened again.
//
// Senders keep their sealed credential for a while (client/credential_reuse.h), so a server
// sees the same blob again and again, and a sender sees its server's answers carry the same
// blob too. Opening is a DPAPI call on Windows, most of what a small message costs. A blob that
// is byte for byte one that opened to the expected credential opens to it again: taking it as
// checked accepts nothing that opening it would refuse, only a replay, which opening accepts
// too. Only blobs that opened to the credential they were checked against are kept, a few and
// small ones, and none once the sealing key changed since (Linux).
#ifndef SEALPIPE_CODEC_VERIFIED_CREDENTIALS_H_
#define SEALPIPE_CODEC_VERIFIED_CREDENTIALS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace sealpipe {

// True when `size` bytes at `blob` are a kept blob that opened to `credential`.
bool IsVerifiedCredential(const uint8_t* blob, size_t size,
                          const std::u16string& credential) noexcept;

// Keeps a blob that has just opened to `credential`.
void RememberVerifiedCredential(const uint8_t* blob, size_t size,
                                const std::u16string& credential) noexcept;

// Forgets every kept blob (tests).
void ForgetVerifiedCredentials() noexcept;

// The kept blobs' part in the library's lifecycle (lifecycle/lifecycle.cpp): made at load, and
// their lock held across a fork. The same release serves both sides.
void VerifiedCredentialsAtLoad();
void VerifiedCredentialsBeforeFork() noexcept;
void VerifiedCredentialsAfterFork() noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CODEC_VERIFIED_CREDENTIALS_H_
