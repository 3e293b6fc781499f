/*
 * Launches a program with redirected standard streams and turns what it prints into text the owner
 * can wait on. Construction makes the pipes, starts the child and hands the read ends to one
 * thread per captured stream. Those threads append to buffers guarded by mutex_ and signal
 * changed_, on which the waiting calls sleep between rescans of the text. Reap stores the exit
 * code, which later stops and kills check first; that code is kept outside mutex_, so calls that
 * reach it belong on one thread.
 */
#include "common/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace sealpipe::tools {
namespace {

// How long a destructor waits for the streams of a killed child to close. A grandchild that
// inherited them can keep them open for ever; the readers are then told to stop.
constexpr std::chrono::milliseconds kStreamGrace{2000};

// Text after the last '\n' is left out, since more of that line may still arrive: "a\r\nb\nc"
// gives "a" and "b", and "c" appears only once its own '\n' has been read.
std::vector<std::string> SplitCompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

#if defined(_WIN32)

std::wstring Widen(const std::string& ansi) {
  if (ansi.empty()) return std::wstring();
  const int size = static_cast<int>(ansi.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, &wide[0], units);
  return wide;
}

// One argument quoted so that the child's C runtime splits it back unchanged: backslashes are
// literal except in front of a double quote, where they and the quote are escaped.
void AppendQuoted(std::wstring& command_line, const std::wstring& argument) {
  command_line.push_back(L'"');
  size_t backslashes = 0;
  for (const wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    if (unit == L'"') {
      // Doubling the pending backslashes keeps them literal and the extra one escapes the quote:
      // one backslash before a quote becomes three, then the quote.
      command_line.append(backslashes * 2 + 1, L'\\');
    } else {
      command_line.append(backslashes, L'\\');
    }
    backslashes = 0;
    command_line.push_back(unit);
  }
  command_line.append(backslashes * 2, L'\\');
  command_line.push_back(L'"');
}

// Children inherit every inheritable handle of this process, so the inheritable pipe ends of
// one start must not exist while another start runs.
std::mutex& StartMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

#endif

}  // namespace

std::string WithoutCarriageReturns(const std::string& text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain.push_back(text[i]);
  }
  return plain;
}

#if defined(_WIN32)

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           ChildErrors errors, const std::string& input_file) {
  Start(Widen(program), arguments, errors, input_file);
}

ChildProcess::ChildProcess(ThisProgram, const std::vector<std::string>& arguments,
                           ChildErrors errors) {
  const std::wstring own = OwnExecutableWidePath();
  if (own.empty()) {
    start_error_ = "cannot find this program's own file";
    return;
  }
  Start(own, arguments, errors, "");
}

void ChildProcess::Start(const std::wstring& program, const std::vector<std::string>& arguments,
                         ChildErrors errors, const std::string& input_file) {
  std::wstring command_line;
  AppendQuoted(command_line, program);
  for (const std::string& argument : arguments) {
    command_line.push_back(L' ');
    AppendQuoted(command_line, Widen(argument));
  }

  // Held to the end of the function, so the inheritable ends are closed again before another start
  // can create a child that would keep them open.
  std::lock_guard<std::mutex> start_guard(StartMutex());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  HANDLE error_read = nullptr;
  HANDLE error_write = nullptr;
  HANDLE input =
      CreateFileW(input_file.empty() ? L"NUL" : Widen(input_file).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  // CreatePipe runs before input is tested, so a failed input can still leave an open output pipe;
  // the closing code below therefore tests each handle by itself.
  bool pipes_made =
      CreatePipe(&output_read, &output_write, &inheritable, 0) && input != INVALID_HANDLE_VALUE;
  if (pipes_made && errors == ChildErrors::kCaptured) {
    pipes_made = CreatePipe(&error_read, &error_write, &inheritable, 0);
  } else if (pipes_made) {
    // Our own standard error is not necessarily inheritable: the child gets a copy that is.
    // Without one (no standard error at all) the child has none either.
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                    &error_write, 0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  if (pipes_made) {
    // The child gets only the write ends; our read ends stay ours.
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    if (error_read != nullptr) SetHandleInformation(error_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output_write;
    startup.hStdError = error_write;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
      CloseHandle(process.hThread);
      process_handle_ = process.hProcess;
      process_id_ = process.dwProcessId;
      started_ = true;
    } else {
      // The error is read here, before the CloseHandle calls below could replace it.
      start_error_ = "CreateProcessW failed, error " + std::to_string(GetLastError());
    }
  } else {
    start_error_ = "could not create the pipes, error " + std::to_string(GetLastError());
  }
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  // The child holds its own copies. If ours stayed open, the pipe would never report its end and
  // the reader could not finish.
  if (output_write != nullptr) CloseHandle(output_write);
  if (error_write != nullptr) CloseHandle(error_write);
  if (started_) {
    std::optional<intptr_t> error_source;
    if (error_read != nullptr) error_source = reinterpret_cast<intptr_t>(error_read);
    StartReaders(reinterpret_cast<intptr_t>(output_read), error_source);
  } else {
    if (output_read != nullptr) CloseHandle(output_read);
    if (error_read != nullptr) CloseHandle(error_read);
  }
}

#else

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           ChildErrors errors, const std::string& input_file) {
  Start(program, program, arguments, errors, input_file);
}

ChildProcess::ChildProcess(ThisProgram, const std::vector<std::string>& arguments,
                           ChildErrors errors) {
  // The link itself starts the very file this process runs, even if it was renamed since.
  const std::string own = OwnExecutablePath();
  Start("/proc/self/exe", own.empty() ? "/proc/self/exe" : own, arguments, errors, "");
}

void ChildProcess::Start(const std::string& program, const std::string& name,
                         const std::vector<std::string>& arguments, ChildErrors errors,
                         const std::string& input_file) {
  const bool capture_errors = errors == ChildErrors::kCaptured;
  int output_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  if (pipe2(output_pipe, O_CLOEXEC) != 0 || (capture_errors && pipe2(error_pipe, O_CLOEXEC) != 0)) {
    // Either pipe may be the one that failed: -1 marks ends that were never opened, and errno is
    // turned into text before close can change it.
    start_error_ = std::string("pipe2: ") + std::strerror(errno);
    for (const int fd : {output_pipe[0], output_pipe[1], error_pipe[0], error_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  // dup2 clears close-on-exec on the copies, so the child keeps exactly its three streams;
  // other children started meanwhile inherit none of these ends.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, 0, input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], 1);
  if (capture_errors) posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(name);
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_storage has its final size, because growing it could move
  // the strings and leave them dangling.
  for (std::string& argument : argv_storage) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With a write end still open here, read would never report end of file, even after the child
  // exits.
  close(output_pipe[1]);
  if (capture_errors) close(error_pipe[1]);
  if (error != 0) {
    start_error_ = "posix_spawn " + program + ": " + std::strerror(error);
    close(output_pipe[0]);
    if (capture_errors) close(error_pipe[0]);
    return;
  }
  process_id_ = static_cast<uint32_t>(pid);
  started_ = true;
  std::optional<intptr_t> error_source;
  if (capture_errors) error_source = error_pipe[0];
  StartReaders(output_pipe[0], error_source);
}

#endif

// The order matters: end the child, give its streams kStreamGrace to drain, mark them closed so
// that stuck readers leave their loop, then join. Destroying a std::thread that is still joinable
// would terminate this program.
ChildProcess::~ChildProcess() {
  if (!started_) return;
  if (!exit_code_) Kill();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kStreamGrace, [this] { return output_.closed && error_.closed; });
    // Readers still running watch for this and give up.
    output_.closed = true;
    error_.closed = true;
  }
  // Joined after the lock is released, because a finishing reader takes mutex_ to set closed and
  // would otherwise deadlock with this thread.
  JoinReaders();
#if defined(_WIN32)
  CloseHandle(static_cast<HANDLE>(process_handle_));
#endif
}

void ChildProcess::StartReaders(intptr_t output_source, std::optional<intptr_t> error_source) {
  output_reader_ = std::thread(&ChildProcess::ReadInto, this, &output_, output_source);
  if (error_source) {
    error_reader_ = std::thread(&ChildProcess::ReadInto, this, &error_, *error_source);
  } else {
    // WaitForExit needs both streams closed, so one without a reader is closed here; otherwise
    // that wait would run to its time-out.
    std::lock_guard<std::mutex> guard(mutex_);
    error_.closed = true;
  }
}

void ChildProcess::JoinReaders() {
  if (output_reader_.joinable()) output_reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
}

// Runs on a reader thread and owns source, closing it on the way out. It waits only in short
// steps, so a change of closed is noticed soon.
void ChildProcess::ReadInto(Stream* stream, intptr_t source) {
  char chunk[4096];
  for (;;) {
    {
      // Set by the destructor when a killed child's streams stay open.
      std::lock_guard<std::mutex> guard(mutex_);
      if (stream->closed) break;
    }
#if defined(_WIN32)
    const HANDLE pipe = reinterpret_cast<HANDLE>(source);
    DWORD available = 0;
    // ReadFile on an empty pipe would block and miss a change of closed, so it is called only when
    // bytes are waiting. With 10000 waiting, the rounds take 4096, 4096 and 1808.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      Sleep(5);
      continue;
    }
    DWORD delivered = 0;
    const DWORD wanted = std::min<DWORD>(available, sizeof(chunk));
    if (!ReadFile(pipe, chunk, wanted, &delivered, nullptr) || delivered == 0) break;
    const size_t size = delivered;
#else
    const int fd = static_cast<int>(source);
    pollfd ready{fd, POLLIN, 0};
    // The 50 ms limit brings the loop back to the closed check even if the child prints nothing. A
    // hang-up also wakes poll, and read then returns 0 at end of file.
    const int polled = poll(&ready, 1, 50);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    const ssize_t delivered = read(fd, chunk, sizeof(chunk));
    if (delivered < 0 && errno == EINTR) continue;
    if (delivered <= 0) break;
    const size_t size = static_cast<size_t>(delivered);
#endif
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stream->text.append(chunk, size);
    }
    changed_.notify_all();
  }
#if defined(_WIN32)
  CloseHandle(reinterpret_cast<HANDLE>(source));
#else
  close(static_cast<int>(source));
#endif
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set only after the last chunk was appended, so a waiter woken by it finds everything this
    // thread read already in text.
    stream->closed = true;
  }
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  std::unique_lock<std::mutex> lock(mutex_);
  // Each wake-up rescans all output, so a line printed before the call also matches, and repeated
  // calls return the same first one. The predicate runs with mutex_ held: match must not call this
  // object's output methods, which lock the same mutex.
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : SplitCompleteLines(output_.text)) {
      if (match(line)) {
        found = line;
        return true;
      }
    }
    return output_.closed;
  });
  return found;
}

std::optional<std::string> ChildProcess::WaitForLineStartingWith(
    const std::string& prefix, std::chrono::milliseconds timeout) {
  return WaitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
}

std::vector<std::string> ChildProcess::WaitForLinesStartingWith(const std::string& prefix,
                                                                size_t count,
                                                                std::chrono::milliseconds timeout) {
  std::vector<std::string> matching;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    // Each wake-up recounts from the whole text, so without clearing, lines would appear twice.
    // The result can exceed count when several lines arrive together.
    matching.clear();
    for (std::string& line : SplitCompleteLines(output_.text)) {
      if (line.rfind(prefix, 0) == 0) matching.push_back(std::move(line));
    }
    return matching.size() >= count || output_.closed;
  });
  return matching;
}

std::vector<std::string> ChildProcess::OutputLines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return SplitCompleteLines(output_.text);
}

std::string ChildProcess::OutputText() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return WithoutCarriageReturns(output_.text);
}

std::string ChildProcess::ErrorText() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return WithoutCarriageReturns(error_.text);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (!started_) return std::nullopt;
  // One deadline covers both steps: with 1000 ms, a child that takes 300 ms to exit leaves 700 ms
  // for its streams to close.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!exit_code_ && !Reap(timeout)) return std::nullopt;
  std::unique_lock<std::mutex> lock(mutex_);
  // If a stream is still open at the deadline, the exit code is returned all the same and the
  // collected text may still grow.
  changed_.wait_until(lock, deadline, [this] { return output_.closed && error_.closed; });
  return exit_code_;
}

bool ChildProcess::Reap(std::chrono::milliseconds timeout) {
#if defined(_WIN32)
  const HANDLE process = static_cast<HANDLE>(process_handle_);
  const DWORD wait_ms = static_cast<DWORD>(std::min<int64_t>(timeout.count(), INFINITE - 1));
  if (WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  exit_code_ = static_cast<int>(code);
  return true;
#else
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop can honour the deadline; a
    // zero timeout still gets one attempt. Success frees the pid for reuse, so exit_code_ must be
    // set before anything else could signal that number.
    const pid_t reaped = waitpid(static_cast<pid_t>(process_id_), &status, WNOHANG);
    if (reaped == static_cast<pid_t>(process_id_)) {
      // A child ended by a signal reports as a shell would: 128 + the signal number.
      ending_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      // A child that calls exit(3) gives 3 with ending_signal_ 0; one ended by SIGKILL gives 128 +
      // 9 = 137 with ending_signal_ 9.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (reaped < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
#endif
}

bool ChildProcess::RequestStop() {
#if defined(_WIN32)
  return false;
#else
  // A reaped pid may belong to another process, so it gets no signal. True means only that the
  // signal was sent; WaitForExit tells when the child has ended.
  if (!started_ || exit_code_) return false;
  return kill(static_cast<pid_t>(process_id_), SIGTERM) == 0;
#endif
}

void ChildProcess::Kill() {
  if (!started_ || exit_code_) return;
#if defined(_WIN32)
  // The same code a SIGKILL yields on Linux, 128 + 9, so callers see one value on both platforms.
  TerminateProcess(static_cast<HANDLE>(process_handle_), 137);
#else
  kill(static_cast<pid_t>(process_id_), SIGKILL);
#endif
  Reap(kChildPatience);
}

}  // namespace sealpipe::tools
