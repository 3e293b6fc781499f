// Where the running program's own file is, for starting a copy of it in another mode or a
// program installed beside it.
#ifndef SEALPIPE_TOOLS_COMMON_OWN_PROGRAM_H_
#define SEALPIPE_TOOLS_COMMON_OWN_PROGRAM_H_

#include <string>

namespace sealpipe::tools {

// The running program's own file, in the ANSI code page on Windows; empty when it cannot be
// found.
std::string OwnExecutablePath();

// `relative` resolved against the directory of the running program.
std::string BesideOwnExecutable(const std::string& relative);

#if defined(_WIN32)
// The same path in UTF-16, which spells any folder name.
std::wstring OwnExecutableWidePath();
#endif

}  // namespace sealpipe::tools

#endif  // SEALPIPE_TOOLS_COMMON_OWN_PROGRAM_H_
