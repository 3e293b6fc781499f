/*
 * Serves the build's credential text without copying it.
 */
#include "codec/credential.h"

#include "credential_text.h"

namespace sealpipe {

// The view never dangles: a literal has static storage.
std::u16string_view BuiltInCredential() noexcept { return SEALPIPE_CREDENTIAL_TEXT_LITERAL; }

}  // namespace sealpipe
