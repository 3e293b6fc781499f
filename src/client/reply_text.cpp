#include "client/reply_text.h"

#include <cstring>
#include <new>

namespace sealpipe {

char* CopyReplyText(std::string_view text) noexcept {
  char* block = new (std::nothrow) char[text.size() + 1];
  if (block == nullptr) return nullptr;
  // The block is sized from the text itself, terminator included, so the copy is bounded.
  if (!text.empty()) std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

void FreeReplyText(char* text) noexcept { delete[] text; }

}  // namespace sealpipe
