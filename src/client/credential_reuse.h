// A sender's sealed credential, kept for a while instead of sealed for every message.
//
// Sealing is a DPAPI call on Windows, about a millisecond under Wine: most of what a small
// message costs. A kept blob grants nothing new: any process of the account can seal the
// credential itself, or replay a blob it has read, and a peer cannot tell a kept blob from a
// fresh one (both open to the same text; the wire is the same). So a blob is reused for up to
// kCredentialReuseMs (a build setting; 0 seals every message), never while the thread acts for
// another account, and is forgotten once a blob failed to open at a peer or the key changed.
#ifndef SEALPIPE_CLIENT_CREDENTIAL_REUSE_H_
#define SEALPIPE_CLIENT_CREDENTIAL_REUSE_H_

#include <string>
#include <vector>

namespace sealpipe {

// The sealed form of `credential`: a kept one while it is young enough, else sealed now (and
// kept). Empty when sealing fails. Throws bad_alloc.
std::vector<uint8_t> SealedCredential(const std::u16string& credential);

// Drops every kept blob, so that the next message seals afresh.
void ForgetSealedCredentials() noexcept;

// The kept blobs' part in the library's lifecycle (lifecycle/lifecycle.cpp): made at load, and
// their lock held across a fork. The same release serves both sides.
void SealedCredentialsAtLoad();
void SealedCredentialsBeforeFork() noexcept;
void SealedCredentialsAfterFork() noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CLIENT_CREDENTIAL_REUSE_H_
