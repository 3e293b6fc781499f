#include "client_calls.h"

#include <cstdio>
#include <thread>

#include "common/child_process.h"
#include "output.h"
#include "sealpipe.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sealpipe::cli {
namespace {

#if defined(_WIN32)
int MakeCapturePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY | _O_NOINHERIT); }
int DuplicateDescriptor(int fd) { return _dup(fd); }
int ReplaceDescriptor(int from, int onto) { return _dup2(from, onto); }
int CloseDescriptor(int fd) { return _close(fd); }
int ReadDescriptor(int fd, char* buffer, unsigned size) { return _read(fd, buffer, size); }
#else
int MakeCapturePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }
int DuplicateDescriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int ReplaceDescriptor(int from, int onto) { return dup2(from, onto); }
int CloseDescriptor(int fd) { return close(fd); }
int ReadDescriptor(int fd, char* buffer, unsigned size) {
  return static_cast<int>(read(fd, buffer, size));
}
#endif

// Collects what reaches standard output while it lives. The library writes its console lines
// through the C runtime's stdout, which the tool shares with it, so diverting descriptor 1 is
// enough. A thread drains the pipe: a report longer than the pipe's buffer cannot block the
// writer. When the diversion cannot be set up, output goes where it always goes.
class ConsoleDiversion {
 public:
  ConsoleDiversion() {
    std::fflush(stdout);
    int ends[2] = {-1, -1};
    if (MakeCapturePipe(ends) != 0) return;
    saved_stdout_ = DuplicateDescriptor(1);
    if (saved_stdout_ < 0 || ReplaceDescriptor(ends[1], 1) < 0) {
      if (saved_stdout_ >= 0) CloseDescriptor(saved_stdout_);
      CloseDescriptor(ends[0]);
      CloseDescriptor(ends[1]);
      return;
    }
    CloseDescriptor(ends[1]);
    read_end_ = ends[0];
    try {
      reader_ = std::thread([this] {
        char chunk[512];
        for (;;) {
          const int size = ReadDescriptor(read_end_, chunk, sizeof(chunk));
          if (size <= 0) break;
          text_.append(chunk, static_cast<size_t>(size));
        }
      });
    } catch (...) {
      Restore();
      CloseDescriptor(read_end_);
      return;
    }
    active_ = true;
  }
  ConsoleDiversion(const ConsoleDiversion&) = delete;
  ConsoleDiversion& operator=(const ConsoleDiversion&) = delete;
  ~ConsoleDiversion() { Finish(); }

  // Ends the diversion and returns what was written meanwhile, "\r\n" read as "\n".
  std::string Finish() {
    if (!active_) return std::string();
    active_ = false;
    // Putting the saved descriptor back closes the pipe's last write end: the reader then sees
    // the end of the text.
    Restore();
    reader_.join();
    CloseDescriptor(read_end_);
    return tools::WithoutCarriageReturns(text_);
  }

 private:
  void Restore() {
    std::fflush(stdout);
    ReplaceDescriptor(saved_stdout_, 1);
    CloseDescriptor(saved_stdout_);
  }

  bool active_ = false;
  int saved_stdout_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace

SendOutcome SendRequest(const std::string& pipe, uint8_t type, uint32_t value,
                        const std::string& text) {
  SendOutcome outcome;
  ConsoleDiversion diversion;
  char* reply = IPCClientSend(pipe.c_str(), type, value, text.c_str());
  outcome.report = diversion.Finish();
  if (reply != nullptr) {
    outcome.reply = std::string(reply);
    ReleaseIPC(reply);
  }
  // The client side prints nothing on success, so any report is a failure to open or write.
  outcome.written = outcome.reply.has_value() || outcome.report.empty();
  return outcome;
}

SendOutcome SendMenuCommand(const std::wstring& pipe, uint32_t command, const std::wstring& text) {
  SendOutcome outcome;
  ConsoleDiversion diversion;
  IPC::IPCContextMenusClient(pipe).ContextMenusCommand(command, text);
  outcome.report = diversion.Finish();
  outcome.written = outcome.report.empty();
  return outcome;
}

void ReportLibraryFailure(const std::string& command, const std::string& what,
                          const std::string& report) {
  std::string line = "sealpipe " + command + ": " + what;
  if (!report.empty()) {
    std::string reason = report;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    line += ": " + reason;
  }
  PrintLine(stderr, line);
}

}  // namespace sealpipe::cli
