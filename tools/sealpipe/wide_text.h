// Texts in this system's ANSI code page (UTF-8 on Linux) as the wide strings that
// IPC::IPCContextMenusClient takes, and back.
#ifndef SEALPIPE_TOOLS_SEALPIPE_WIDE_TEXT_H_
#define SEALPIPE_TOOLS_SEALPIPE_WIDE_TEXT_H_

#include <string>

namespace sealpipe::cli {

std::wstring AnsiToWide(const std::string& ansi);
std::string WideToAnsi(const std::wstring& wide);

}  // namespace sealpipe::cli

#endif  // SEALPIPE_TOOLS_SEALPIPE_WIDE_TEXT_H_
