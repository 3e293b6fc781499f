// sealpipe: the command-line face of the library, for trying it out and for scripts.
//
// It uses the public API only, through the shared library, exactly as a product process would.
// Where the API is silent (IPCClientSend returns null both when nothing was sent and when the
// server sent no reply), the tool reads the library's own console report instead: the client
// side prints a line when, and only when, opening or writing the pipe fails.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sealpipe.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kDefaultPipe[] = "\\\\.\\pipe\\SyncFilePipe";

// How long a server may take to come up, and a demo message to arrive. Only a broken
// installation comes near it; it keeps such a run from hanging.
constexpr std::chrono::seconds kPatience{30};

// ---------------------------------------------------------------------------------------------
// Usage texts

constexpr char kToolUsage[] =
    "Usage: sealpipe COMMAND [ARGUMENTS]\n"
    "\n"
    "Sends and receives sealpipe messages: short messages sealed for the current user account\n"
    "and carried over local named pipes. Pipe paths have the form \\\\.\\pipe\\NAME on every\n"
    "platform.\n"
    "\n"
    "Commands:\n"
    "  serve [PIPE]                     serve PIPE and print every message that arrives\n"
    "  send PIPE TYPE VALUE TEXT        send one request; print the reply text, if any\n"
    "  menu [--pipe PIPE] COMMAND TEXT  send one context-menu command\n"
    "  demo                             start a server process, send it three messages and\n"
    "                                   show what it received\n"
    "\n"
    "Run \"sealpipe COMMAND --help\" for the details of a command. Arguments after \"--\" are\n"
    "never taken as options.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

constexpr char kServeUsage[] =
    "Usage: sealpipe serve [PIPE]\n"
    "\n"
    "Serves PIPE (default \\\\.\\pipe\\SyncFilePipe) until interrupted with Ctrl-C (on Linux\n"
    "also SIGTERM or SIGHUP), then exits 0.\n"
    "\n"
    "Once a check message the server sends itself has arrived, it prints\n"
    "  listening pipe=\"PIPE\"\n"
    "and then one line for every message that arrives:\n"
    "  received type=TYPE value=VALUE text=\"TEXT\"\n"
    "VALUE is signed. A message that fails the credential check (another product build, another\n"
    "user account) arrives as value=-1 with an empty text, except that value 120 keeps its text.\n"
    "In TEXT, backslash, double quote and control characters are written as \\\\, \\\" and \\xNN.\n"
    "The library's own console lines appear on standard output too. The server never replies.\n"
    "\n"
    "Exit status: 0 after an interrupt; 1 when the server cannot start, for instance because\n"
    "another process serves PIPE; 2 usage error.\n";

constexpr char kSendUsage[] =
    "Usage: sealpipe send PIPE TYPE VALUE TEXT\n"
    "\n"
    "Sends one message to PIPE and waits for the reply. When the reply carries a text, prints\n"
    "that text and a line break; a server that closes without replying, as every sealpipe\n"
    "server does, makes it print nothing.\n"
    "\n"
    "  TYPE   message type, 0 to 255\n"
    "  VALUE  32-bit value: 0 to 4294967295, or -2147483648 to -1 for the same bits read as\n"
    "         signed (-1 sends 4294967295); decimal digits only\n"
    "  TEXT   payload text in this system's ANSI code page (UTF-8 on Linux); may be empty\n"
    "\n"
    "While every instance of PIPE is busy, it waits up to 10 seconds at a time.\n"
    "\n"
    "Exit status: 0 when the message was written; 1 when the pipe could not be opened or the\n"
    "write failed, with the library's reason on standard error; 2 usage error. A server that\n"
    "closes its end in the middle of the write is not noticed: the library reports that case\n"
    "exactly like a server that read the message and did not reply.\n";

constexpr char kMenuUsage[] =
    "Usage: sealpipe menu [--pipe PIPE] COMMAND TEXT\n"
    "\n"
    "Sends one context-menu command, a message of type 6 whose value is COMMAND and whose\n"
    "payload is TEXT, to PIPE (default \\\\.\\pipe\\SyncFilePipe). Nothing is read back.\n"
    "\n"
    "  COMMAND  command number, written like VALUE of \"sealpipe send\"\n"
    "  TEXT     command text in this system's ANSI code page (UTF-8 on Linux)\n"
    "\n"
    "Exit status: 0 when the command was written; 1 when the pipe could not be opened or the\n"
    "write failed, with the library's reason on standard error; 2 usage error.\n";

constexpr char kDemoUsage[] =
    "Usage: sealpipe demo\n"
    "\n"
    "Shows two processes talking. Starts \"sealpipe serve\" in a child process on a new pipe,\n"
    "waits until it listens, sends it a request (type 7, value 42, \"hello\"), a context-menu\n"
    "command and a request with a non-ASCII text, prints what the server received, and stops\n"
    "the server again.\n"
    "\n"
    "Exit status: 0 when all three messages arrived, 1 otherwise, 2 usage error.\n";

// ---------------------------------------------------------------------------------------------
// Arguments

struct UsageError {
  std::string command;  // empty for the tool as a whole
  std::string message;
};

struct Arguments {
  bool help = false;
  std::optional<std::string> pipe;
  std::vector<std::string> positional;
};

// Splits a command's arguments. Before "--", "--help" and "-h" ask for help and other words
// starting with "--" are options; everything else, "-1" included, is positional, so that
// negative values need no "--".
Arguments SplitArguments(const std::string& command, const std::vector<std::string>& words,
                         bool takes_pipe_option) {
  Arguments arguments;
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended) {
      arguments.positional.push_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "--help" || word == "-h") {
      arguments.help = true;
    } else if (takes_pipe_option && (word == "--pipe" || word.rfind("--pipe=", 0) == 0)) {
      if (word != "--pipe") {
        arguments.pipe = word.substr(std::strlen("--pipe="));
      } else if (i + 1 < words.size()) {
        arguments.pipe = words[++i];
      } else {
        throw UsageError{command, "--pipe needs a pipe path"};
      }
    } else if (word.rfind("--", 0) == 0) {
      throw UsageError{command, "unknown option " + word};
    } else {
      arguments.positional.push_back(word);
    }
  }
  return arguments;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The accumulated number, or empty once it exceeds `limit`.
std::optional<uint64_t> DecimalUpTo(const std::string& digits, uint64_t limit) {
  uint64_t number = 0;
  for (const char c : digits) {
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > limit) return std::nullopt;
  }
  return number;
}

std::optional<uint32_t> ParseValue(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (!AllDigits(digits)) return std::nullopt;
  const std::optional<uint64_t> magnitude =
      DecimalUpTo(digits, negative ? 2147483648u : 0xFFFFFFFFu);
  if (!magnitude) return std::nullopt;
  // A negative value stands for its 32-bit two's complement, the bits a receiver reads back
  // as that same signed number.
  return static_cast<uint32_t>(negative ? (uint64_t{1} << 32) - *magnitude : *magnitude);
}

std::optional<uint8_t> ParseType(const std::string& text) {
  if (!AllDigits(text)) return std::nullopt;
  const std::optional<uint64_t> number = DecimalUpTo(text, 255);
  if (!number) return std::nullopt;
  return static_cast<uint8_t>(*number);
}

uint32_t ValueArgument(const std::string& command, const std::string& name,
                       const std::string& text) {
  const std::optional<uint32_t> value = ParseValue(text);
  if (!value) {
    throw UsageError{
        command,
        name + " must be a whole number from -2147483648 to 4294967295, not \"" + text + "\""};
  }
  return *value;
}

// ---------------------------------------------------------------------------------------------
// Output

// Serialises the tool's own lines: server callbacks run on several threads at once.
std::mutex& OutputMutex() {
  // Never destroyed: a callback may still print while the process exits.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Writes one line and flushes it, so that a process reading our output sees it at once even
// where stdout is fully buffered (a pipe on Windows, whose C runtime has no line buffering).
void PrintLine(std::FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> guard(OutputMutex());
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stream);
  std::fflush(stream);
}

// `text` in double quotes, readable and on one line whatever it holds.
std::string Quoted(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += "\\x";
      quoted.push_back(kHex[byte >> 4]);
      quoted.push_back(kHex[byte & 0xF]);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string ReceivedLine(uint8_t type, int32_t value, const std::string& text) {
  return "received type=" + std::to_string(type) + " value=" + std::to_string(value) +
         " text=" + Quoted(text);
}

std::string RandomHex() {
  std::random_device device;
  const uint64_t bits = (uint64_t{device()} << 32) ^ device();
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(bits));
  return hex;
}

// ---------------------------------------------------------------------------------------------
// The library's console report of a client call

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
    std::string text;
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') continue;
      text.push_back(text_[i]);
    }
    return text;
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

struct SendOutcome {
  bool written = false;
  std::optional<std::string> reply;
  // What the library printed during the call: why it failed, when it did.
  std::string report;
};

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

// ---------------------------------------------------------------------------------------------
// ANSI code page to std::wstring, for the context-menu client

#if defined(_WIN32)
std::wstring AnsiToWide(const std::string& ansi) {
  if (ansi.empty()) return std::wstring();
  const int size = static_cast<int>(ansi.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, &wide[0], units);
  return wide;
}

std::string WideToAnsi(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int units = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string ansi(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), units, &ansi[0], size, nullptr, nullptr);
  return ansi;
}
#else
// The ANSI code page is UTF-8 here, and wchar_t holds code points. A malformed sequence, a
// surrogate or an overlong form becomes U+FFFD, as the library's own conversion does.
std::wstring AnsiToWide(const std::string& utf8) {
  std::wstring wide;
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length = 0;
    uint32_t code = 0;
    uint32_t smallest = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
      smallest = 0x10000;
    }
    size_t taken = 1;
    bool valid = length != 0 && i + length <= utf8.size();
    for (; valid && taken < length; ++taken) {
      const auto next = static_cast<unsigned char>(utf8[i + taken]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      valid = false;
    }
    wide.push_back(valid ? static_cast<wchar_t>(code) : L'\uFFFD');
    i += valid ? length : taken;
  }
  return wide;
}

std::string WideToAnsi(const std::wstring& wide) {
  std::string utf8;
  for (const wchar_t unit : wide) {
    const auto code = static_cast<uint32_t>(unit);
    if (code < 0x80) {
      utf8.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return utf8;
}
#endif

// ---------------------------------------------------------------------------------------------
// serve

// The check message the server sends itself. Written once before the server starts and only
// read afterwards; nobody else can guess it, so no client can fake readiness or hide a line.
std::string g_check_text;
std::atomic<bool> g_check_arrived{false};

void PrintDelivered(uint8_t type, int32_t value, const char* text) {
  try {
    const std::string received = text != nullptr ? text : "";
    if (received == g_check_text) {
      g_check_arrived.store(true);
      return;
    }
    PrintLine(stdout, ReceivedLine(type, value, received));
  } catch (...) {
    // Out of memory: the line is lost, the server goes on.
  }
}

#if defined(_WIN32)
HANDLE g_stop_requested = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(g_stop_requested);
  return TRUE;
}

// Ready for a stop request before the server starts, so that none is missed. Without a console
// to listen to, the handler cannot be installed, and only ending the process stops the server.
bool PrepareForStopRequest() {
  g_stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_requested == nullptr) return false;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  return true;
}

void WaitForStopRequest() { WaitForSingleObject(g_stop_requested, INFINITE); }
#else
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Blocked before the server starts: its threads inherit the mask, so the signals stay pending
// for this thread's sigwait instead of ending the process on whichever thread they hit.
bool PrepareForStopRequest() {
  const sigset_t signals = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

void WaitForStopRequest() {
  const sigset_t signals = StopSignals();
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
}
#endif

// Sends the check message until it arrives. The server's first instance may not exist yet when
// StartIpcServer returns, so "could not open" is retried; what the server and the probing
// client print meanwhile is kept from standard output, and shown only when starting fails.
bool WaitUntilListening(const std::string& pipe) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string report;
  for (;;) {
    const SendOutcome outcome = SendRequest(pipe, 0, 0, g_check_text);
    report += outcome.report;
    if (g_check_arrived.load()) return true;
    const bool listener_failed = report.find("CreateNamedPipe failed") != std::string::npos;
    if (outcome.written || listener_failed) {
      // Written, yet it never reached this server: someone else answers on the pipe.
      ReportLibraryFailure("serve", "could not serve " + pipe + " (is another process serving it?)",
                           report);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ReportLibraryFailure("serve", "the server on " + pipe + " did not come up", report);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int RunServe(const std::vector<std::string>& words) {
  const Arguments arguments = SplitArguments("serve", words, false);
  if (arguments.help) {
    std::fputs(kServeUsage, stdout);
    return kExitSuccess;
  }
  if (arguments.positional.size() > 1) throw UsageError{"serve", "too many arguments"};
  const std::string pipe = arguments.positional.empty() ? kDefaultPipe : arguments.positional[0];

  if (!PrepareForStopRequest()) {
    PrintLine(stderr, "sealpipe serve: cannot watch for interrupts");
    return kExitFailure;
  }
  g_check_text = "sealpipe-serve-check-" + RandomHex();
  if (!StartIpcServer(pipe.c_str(), PrintDelivered)) {
    PrintLine(stderr, "sealpipe serve: could not start a server on " + pipe);
    return kExitFailure;
  }
  if (!WaitUntilListening(pipe)) return kExitFailure;
  PrintLine(stdout, "listening pipe=" + Quoted(pipe));
  WaitForStopRequest();
  std::fflush(stdout);
  return kExitSuccess;
}

// ---------------------------------------------------------------------------------------------
// send and menu

int RunSend(const std::vector<std::string>& words) {
  const Arguments arguments = SplitArguments("send", words, false);
  if (arguments.help) {
    std::fputs(kSendUsage, stdout);
    return kExitSuccess;
  }
  if (arguments.positional.size() != 4) {
    throw UsageError{"send", "expected PIPE TYPE VALUE TEXT, got " +
                                 std::to_string(arguments.positional.size()) + " arguments"};
  }
  const std::string& pipe = arguments.positional[0];
  const std::optional<uint8_t> type = ParseType(arguments.positional[1]);
  if (!type) {
    throw UsageError{"send", "TYPE must be a whole number from 0 to 255, not \"" +
                                 arguments.positional[1] + "\""};
  }
  const uint32_t value = ValueArgument("send", "VALUE", arguments.positional[2]);

  const SendOutcome outcome = SendRequest(pipe, *type, value, arguments.positional[3]);
  if (!outcome.written) {
    ReportLibraryFailure("send", "could not send to " + pipe, outcome.report);
    return kExitFailure;
  }
  if (outcome.reply) PrintLine(stdout, *outcome.reply);
  return kExitSuccess;
}

int RunMenu(const std::vector<std::string>& words) {
  const Arguments arguments = SplitArguments("menu", words, true);
  if (arguments.help) {
    std::fputs(kMenuUsage, stdout);
    return kExitSuccess;
  }
  if (arguments.positional.size() != 2) {
    throw UsageError{"menu", "expected COMMAND TEXT, got " +
                                 std::to_string(arguments.positional.size()) + " arguments"};
  }
  const std::string pipe = arguments.pipe.value_or(kDefaultPipe);
  if (pipe.empty()) throw UsageError{"menu", "--pipe needs a pipe path"};
  const uint32_t command = ValueArgument("menu", "COMMAND", arguments.positional[0]);

  const SendOutcome outcome =
      SendMenuCommand(AnsiToWide(pipe), command, AnsiToWide(arguments.positional[1]));
  if (!outcome.written) {
    ReportLibraryFailure("menu", "could not send to " + pipe, outcome.report);
    return kExitFailure;
  }
  return kExitSuccess;
}

// ---------------------------------------------------------------------------------------------
// demo

// "sealpipe serve" in a child process, its standard output read line by line by a thread.
class ServerChild {
 public:
  ServerChild() = default;
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  ~ServerChild() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }

  // Starts the child; false with `error` set when it cannot be started.
  bool Start(const std::string& pipe, std::string* error);

  uint32_t process_id() const { return process_id_; }

  // Waits until a line starting with `prefix` has arrived, or the child's output ended, or the
  // time ran out; returns the lines that start with `prefix`, in arrival order.
  std::vector<std::string> WaitForLines(const std::string& prefix, size_t count) {
    std::vector<std::string> found;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] {
      found.clear();
      for (const std::string& line : lines_) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
      }
      return found.size() >= count || output_ended_;
    });
    return found;
  }

  // Stops the child and returns how it ended, for the demo's last line.
  std::string Stop();

 private:
  void ReadLines();
  void TakeOutput(const char* data, size_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    partial_.append(data, size);
    for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      std::string line = partial_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      partial_.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  void EndOutput() {
    std::lock_guard<std::mutex> guard(mutex_);
    output_ended_ = true;
    changed_.notify_all();
  }

  bool running_ = false;
  uint32_t process_id_ = 0;
#if defined(_WIN32)
  HANDLE process_ = nullptr;
  HANDLE output_ = nullptr;
#else
  int output_ = -1;
#endif
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool output_ended_ = false;
};

#if defined(_WIN32)
std::wstring QuotedForCommandLine(const std::wstring& argument) {
  // Backslashes are literal except before a double quote, where they are doubled.
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(unit == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(unit);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

bool ServerChild::Start(const std::string& pipe, std::string* error) {
  wchar_t own_path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, own_path, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) {
    *error = "cannot find this program's own file";
    return false;
  }
  std::wstring command_line =
      QuotedForCommandLine(own_path) + L" serve " + QuotedForCommandLine(AnsiToWide(pipe));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE output_write = nullptr;
  if (!CreatePipe(&output_, &output_write, &inheritable, 0)) {
    *error = "CreatePipe failed, error " + std::to_string(GetLastError());
    return false;
  }
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);
  // The child reports its own failures on our standard error; it needs an inheritable copy.
  HANDLE error_copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                  &error_copy, 0, TRUE, DUPLICATE_SAME_ACCESS);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input;
  startup.hStdOutput = output_write;
  startup.hStdError = error_copy;
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(own_path, &command_line[0], nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  const DWORD create_error = GetLastError();
  CloseHandle(output_write);
  if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
  if (error_copy != nullptr) CloseHandle(error_copy);
  if (!created) {
    *error = "CreateProcessW failed, error " + std::to_string(create_error);
    CloseHandle(output_);
    output_ = nullptr;
    return false;
  }
  CloseHandle(process.hThread);
  process_ = process.hProcess;
  process_id_ = process.dwProcessId;
  running_ = true;
  reader_ = std::thread(&ServerChild::ReadLines, this);
  return true;
}

void ServerChild::ReadLines() {
  char chunk[4096];
  DWORD size = 0;
  while (ReadFile(output_, chunk, sizeof(chunk), &size, nullptr) && size > 0) {
    TakeOutput(chunk, size);
  }
  CloseHandle(output_);
  EndOutput();
}

std::string ServerChild::Stop() {
  if (!running_) return "not running";
  running_ = false;
  // Windows has no interrupt to send to a process without a console of its own. The server
  // keeps nothing that needs an orderly end: its pipe instances close with the process.
  TerminateProcess(process_, 0);
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  return "terminated";
}
#else
bool ServerChild::Start(const std::string& pipe, std::string* error) {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  std::string program = "/proc/self/exe";
  std::string name = "sealpipe";
  std::string command = "serve";
  std::string pipe_argument = pipe;
  char* argv[] = {&name[0], &command[0], &pipe_argument[0], nullptr};
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawn_error != 0) {
    *error = std::string("posix_spawn: ") + std::strerror(spawn_error);
    close(ends[0]);
    return false;
  }
  output_ = ends[0];
  process_id_ = static_cast<uint32_t>(pid);
  running_ = true;
  reader_ = std::thread(&ServerChild::ReadLines, this);
  return true;
}

void ServerChild::ReadLines() {
  char chunk[4096];
  for (;;) {
    const ssize_t size = read(output_, chunk, sizeof(chunk));
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) break;
    TakeOutput(chunk, static_cast<size_t>(size));
  }
  close(output_);
  EndOutput();
}

std::string ServerChild::Stop() {
  if (!running_) return "not running";
  running_ = false;
  const auto pid = static_cast<pid_t>(process_id_);
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  for (;;) {
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) break;
    if (reaped < 0 && errno != EINTR) return "lost";
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "killed: it did not stop on SIGTERM";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "stopped (exit status 0)";
  if (WIFEXITED(status)) return "failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  return "ended by signal " + std::to_string(WTERMSIG(status));
}
#endif

int RunDemo(const std::vector<std::string>& words) {
  const Arguments arguments = SplitArguments("demo", words, false);
  if (arguments.help) {
    std::fputs(kDemoUsage, stdout);
    return kExitSuccess;
  }
  if (!arguments.positional.empty()) throw UsageError{"demo", "demo takes no arguments"};

#if defined(_WIN32)
  const unsigned long own_id = GetCurrentProcessId();
#else
  const unsigned long own_id = static_cast<unsigned long>(getpid());
#endif
  const std::string pipe =
      "\\\\.\\pipe\\sealpipe-demo-" + std::to_string(own_id) + "-" + RandomHex().substr(0, 8);
  // Chosen inside code page 1252, so that a Western Windows system carries it unchanged too.
  const std::string non_ascii_text = WideToAnsi(L"gr\u00FC\u00DFe");
  const std::wstring menu_text = L"open";
  constexpr uint32_t kMenuCommand = 3;

  PrintLine(stdout,
            "sealpipe demo: a server process and this client process, over a local "
            "named pipe");
  ServerChild server;
  std::string error;
  if (!server.Start(pipe, &error)) {
    PrintLine(stderr, "sealpipe demo: cannot start the server process: " + error);
    return kExitFailure;
  }
  PrintLine(stdout, "server: process " + std::to_string(server.process_id()) + " serving " + pipe);
  if (server.WaitForLines("listening ", 1).empty()) {
    PrintLine(stderr, "sealpipe demo: the server process did not start listening");
    return kExitFailure;
  }
  PrintLine(stdout, "server: listening");

  struct Sent {
    std::string description;
    std::string expected_line;
    SendOutcome outcome;
  };
  std::vector<Sent> sent;
  sent.push_back({"IPCClientSend type=7 value=42 text=" + Quoted("hello"),
                  ReceivedLine(7, 42, "hello"), SendRequest(pipe, 7, 42, "hello")});
  sent.push_back({"ContextMenusCommand command=" + std::to_string(kMenuCommand) +
                      " text=" + Quoted(WideToAnsi(menu_text)),
                  ReceivedLine(6, static_cast<int32_t>(kMenuCommand), WideToAnsi(menu_text)),
                  SendMenuCommand(AnsiToWide(pipe), kMenuCommand, menu_text)});
  sent.push_back({"IPCClientSend type=7 value=43 text=" + Quoted(non_ascii_text),
                  ReceivedLine(7, 43, non_ascii_text), SendRequest(pipe, 7, 43, non_ascii_text)});

  bool all_written = true;
  for (const Sent& message : sent) {
    if (message.outcome.written) {
      PrintLine(stdout, "client: " + message.description + " - written");
    } else {
      all_written = false;
      ReportLibraryFailure("demo", message.description + " failed", message.outcome.report);
    }
  }

  const std::vector<std::string> received =
      all_written ? server.WaitForLines("received ", sent.size()) : std::vector<std::string>();
  for (const std::string& line : received) PrintLine(stdout, "server: " + line);
  size_t arrived = 0;
  for (const Sent& message : sent) {
    for (const std::string& line : received) {
      if (line == message.expected_line) {
        ++arrived;
        break;
      }
    }
  }
  PrintLine(stdout, "server: " + server.Stop());

  if (arrived != sent.size()) {
    PrintLine(stderr, "sealpipe demo: failed: " + std::to_string(arrived) + " of " +
                          std::to_string(sent.size()) + " messages arrived as sent");
    return kExitFailure;
  }
  PrintLine(stdout, "demo passed: all " + std::to_string(sent.size()) + " messages arrived");
  return kExitSuccess;
}

int Run(const std::vector<std::string>& words) {
  if (words.empty()) throw UsageError{"", "no command given"};
  const std::string& command = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kToolUsage, stdout);
    return kExitSuccess;
  }
  if (command == "serve") return RunServe(rest);
  if (command == "send") return RunSend(rest);
  if (command == "menu") return RunMenu(rest);
  if (command == "demo") return RunDemo(rest);
  throw UsageError{"", "unknown command \"" + command + "\""};
}

}  // namespace

int main(int argc, char** argv) {
  // Lines reach a reading process as they are printed (on Windows PrintLine flushes instead,
  // since its C runtime treats line buffering as full buffering).
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& usage) {
    const std::string who = usage.command.empty() ? "sealpipe" : "sealpipe " + usage.command;
    PrintLine(stderr, who + ": " + usage.message);
    PrintLine(stderr, "Run \"" + who + " --help\" for usage.");
    return kExitUsage;
  } catch (const std::exception& failure) {
    PrintLine(stderr, std::string("sealpipe: ") + failure.what());
    return kExitFailure;
  } catch (...) {
    PrintLine(stderr, "sealpipe: unexpected failure");
    return kExitFailure;
  }
}
