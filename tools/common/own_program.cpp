/*
 * Asks the system for the path of the running executable and builds paths to neighbouring files
 * from its directory. A failed or possibly cut-off lookup gives an empty string, which callers
 * must check for.
 */
#include "common/own_program.h"

#include <algorithm>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sealpipe::tools {

#if defined(_WIN32)

std::wstring OwnExecutableWidePath() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  if (length == 0 || length >= std::size(path)) return std::wstring();
  return std::wstring(path, length);
}

std::string OwnExecutablePath() {
  const std::wstring path = OwnExecutableWidePath();
  if (path.empty()) return std::string();
  const int length = static_cast<int>(path.size());
  const int bytes =
      WideCharToMultiByte(CP_ACP, 0, path.data(), length, nullptr, 0, nullptr, nullptr);
  std::string ansi(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_ACP, 0, path.data(), length, &ansi[0], bytes, nullptr, nullptr);
  }
  return ansi;
}

#else

std::string OwnExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", &path[0], path.size());
  // readlink cuts a long path without an error and adds no terminator, so a completely filled
  // buffer counts as failure and the length is set by hand.
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return std::string();
  path.resize(static_cast<size_t>(length));
  return path;
}

#endif

std::string BesideOwnExecutable(const std::string& relative) {
  std::string own = OwnExecutablePath();
#if defined(_WIN32)
  const char separator = '\\';
  std::string native = relative;
  std::replace(native.begin(), native.end(), '/', '\\');
  const size_t end = own.find_last_of("\\/");
#else
  const char separator = '/';
  const std::string& native = relative;
  const size_t end = own.rfind('/');
#endif
  // Without a directory part the relative path comes back alone. Otherwise "/opt/bin/tool" with
  // "data/x" gives "/opt/bin/data/x".
  if (end == std::string::npos) return native;
  return own.substr(0, end) + separator + native;
}

}  // namespace sealpipe::tools
