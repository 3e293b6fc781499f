/*
 * Records handler calls into the HandlerRecord given as context, and counts the process's threads
 * and handles, from system calls on Windows and /proc elsewhere; a count that cannot be read stays
 * zero.
 */
#include "api/api_support.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace sealpipe::test {

void HandlerRecord::Handler(void* context, uint8_t type, int32_t value, const char* text,
                            size_t text_size) {
  // The copy goes by size, so NULs inside the text survive; the terminator check reads one byte
  // past text_size, which must be readable.
  static_cast<HandlerRecord*>(context)->Add(
      ReceivedByHandler{type, value, std::string(text, text_size), text[text_size] == '\0'});
}

#if defined(_WIN32)
ProcessResources CurrentProcessResources() {
  ProcessResources resources;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) resources.handles = handles;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      // The snapshot holds the threads of every process, hence the owner check.
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++resources.threads;
    }
    CloseHandle(snapshot);
  }
  return resources;
}
#else
namespace {
size_t EntriesIn(const char* directory) {
  size_t count = 0;
  if (DIR* listing = opendir(directory)) {
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
  }
  return count;
}
}  // namespace

ProcessResources CurrentProcessResources() {
  ProcessResources resources;
  resources.threads = EntriesIn("/proc/self/task");
  // Includes the descriptor opendir itself holds while listing, so two counts compare evenly.
  resources.handles = EntriesIn("/proc/self/fd");
  return resources;
}
#endif

}  // namespace sealpipe::test
