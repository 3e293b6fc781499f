// How large a text can be and still fit in one message, worked out from the message limit
// alone, so that a sender (and the tool, which includes this header only) can refuse a text
// that cannot fit before it reads or converts it. Header-only.
#ifndef SEALPIPE_CODEC_MESSAGE_LIMITS_H_
#define SEALPIPE_CODEC_MESSAGE_LIMITS_H_

#include <cstddef>

#include "build_settings.h"

namespace sealpipe {

// total_length, type, value and token_length.
constexpr size_t kFixedHeaderSize = 13;

// The most UTF-16 units a payload can have in a message within kMaxMessageBytes: beside the
// fixed fields, its sealed form takes at least two bytes a unit, whatever the credential and the
// sealing add.
constexpr size_t kMaxPayloadUnits = (size_t{kMaxMessageBytes} - kFixedHeaderSize) / 2;

// The longest text in the ANSI code page that may still fit. No code page takes more than four
// bytes for one UTF-16 unit (UTF-8 three, with every invalid part a unit of its own; double-byte
// code pages two; GB18030 four), so a longer text has more units than fit, whatever it holds.
constexpr size_t kMaxBytesPerUnit = 4;
constexpr size_t kMaxAnsiTextBytes = kMaxBytesPerUnit * kMaxPayloadUnits;

}  // namespace sealpipe

#endif  // SEALPIPE_CODEC_MESSAGE_LIMITS_H_
