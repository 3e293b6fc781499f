// The one allocator for reply texts handed to callers, whichever interface they came through:
// ReleaseIPC and sealpipe_free both free with FreeReplyText, so either frees a block from
// either sender.
#ifndef SEALPIPE_CLIENT_REPLY_TEXT_H_
#define SEALPIPE_CLIENT_REPLY_TEXT_H_

#include <string_view>

namespace sealpipe {

// A copy of `text` (embedded NULs kept) followed by a NUL, or null when out of memory.
char* CopyReplyText(std::string_view text) noexcept;

// Frees a block from CopyReplyText; null is ignored.
void FreeReplyText(char* text) noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CLIENT_REPLY_TEXT_H_
