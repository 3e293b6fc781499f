#include "support/drained_stdout.h"

#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "support/text_lines.h"

namespace sealpipe::test {

DrainedStdout::DrainedStdout(bool draining) {
  std::fflush(stdout);
#if defined(_WIN32)
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 4096)) return;
  read_end_ = read_end;
  saved_handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
  saved_stdout_ = _dup(1);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
  // Descriptor 1 and the standard handle (which the library asks about the stream) share one
  // copy of the write end; `fd`'s own goes, so that restoring stdout leaves no writer and the
  // reader sees the pipe end.
  active_ = fd >= 0 && saved_stdout_ >= 0 && _dup2(fd, 1) == 0 &&
            SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1))) != 0;
  if (fd >= 0) _close(fd);
#else
  int ends[2];
  if (pipe(ends) != 0) return;
  read_end_ = ends[0];
  saved_stdout_ = dup(STDOUT_FILENO);
  active_ = saved_stdout_ >= 0 && dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
  close(ends[1]);
#endif
  if (draining) StartDraining();
}

DrainedStdout::~DrainedStdout() { Stop(); }

void DrainedStdout::StartDraining() {
  if (active_ && !reader_.joinable()) reader_ = std::thread([this] { Drain(); });
}

size_t DrainedStdout::Unread() const {
#if defined(_WIN32)
  DWORD available = 0;
  if (read_end_ == nullptr ||
      !PeekNamedPipe(static_cast<HANDLE>(read_end_), nullptr, 0, nullptr, &available, nullptr)) {
    return 0;
  }
  return available;
#else
  int available = 0;
  if (read_end_ < 0 || ioctl(read_end_, FIONREAD, &available) != 0) return 0;
  return static_cast<size_t>(available);
#endif
}

void DrainedStdout::Drain() {
  char block[65536];
  for (;;) {
#if defined(_WIN32)
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(read_end_), block, sizeof(block), &got, nullptr)) return;
#else
    const ssize_t got = read(read_end_, block, sizeof(block));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
#endif
    text_.append(block, static_cast<size_t>(got));
  }
}

std::string DrainedStdout::Stop() {
  // Read first: what stdout's buffer still holds may not fit in the pipe.
  StartDraining();
  std::fflush(stdout);
  // The last write end goes with the old descriptor 1; the reader then meets the pipe's end.
#if defined(_WIN32)
  if (saved_stdout_ >= 0) {
    _dup2(saved_stdout_, 1);
    _close(saved_stdout_);
    SetStdHandle(STD_OUTPUT_HANDLE, static_cast<HANDLE>(saved_handle_));
    saved_stdout_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (read_end_ != nullptr) CloseHandle(static_cast<HANDLE>(read_end_));
  read_end_ = nullptr;
#else
  if (saved_stdout_ >= 0) {
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    saved_stdout_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (read_end_ >= 0) close(read_end_);
  read_end_ = -1;
#endif
  if (active_) text_ = WithoutCarriageReturns(text_);
  active_ = false;
  return text_;
}

}  // namespace sealpipe::test
