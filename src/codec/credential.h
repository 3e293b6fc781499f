// The credential text a message carries sealed: the product tag and version that peers of one
// product share.
#ifndef SEALPIPE_CODEC_CREDENTIAL_H_
#define SEALPIPE_CODEC_CREDENTIAL_H_

#include <string_view>

namespace sealpipe {

// The credential this library was built with (the CMake setting SEALPIPE_CREDENTIAL_TEXT):
// what the compatible interface always uses, and the own interface when its caller names none.
std::u16string_view BuiltInCredential() noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CODEC_CREDENTIAL_H_
