// The library's console lines: printf-style, one line per call, to standard output or to the
// host's log function.
//
// A server thread must never wait for whoever reads stdout: a host whose stdout is a pipe that
// nobody drains, or a stopped terminal, would otherwise stall every connection. While a server
// runs and stdout is such a stream, lines go through a bounded queue that one writer thread
// drains; when the queue is full, lines are dropped and counted, and the writer says how many
// once the stream moves again. Lines keep their order. Where stdout cannot stall (a file,
// /dev/null) lines are written at once, which is cheaper than a hand-off to the writer.
//
// A process that only sends never gets a writer: nothing here starts a thread outside a
// running server, so the library can be unloaded as soon as a client call returns.
#ifndef SEALPIPE_CONSOLE_CONSOLE_H_
#define SEALPIPE_CONSOLE_CONSOLE_H_

#include <cstddef>

namespace sealpipe {

// How many lines the writer's queue holds; lines printed while it is full are dropped and
// counted.
constexpr size_t kQueuedConsoleLinesLimit = 4096;

// Prints one console line. Never blocks on stdout while a server's writer runs.
void ConsolePrint(const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Makes the lines this thread prints, for as long as the scope lasts, go to the log hook only:
// with no hook set they are dropped, never written to stdout. Servers and sends of the own
// interface print through such a scope; the compatible interface keeps stdout. Scopes nest,
// each restoring what it found.
class QuietConsoleScope {
 public:
  explicit QuietConsoleScope(bool quiet) noexcept;
  ~QuietConsoleScope();
  QuietConsoleScope(const QuietConsoleScope&) = delete;
  QuietConsoleScope& operator=(const QuietConsoleScope&) = delete;

 private:
  bool previous_;
};

// The host's log function: every line goes there instead of stdout, one call per line, without
// its line end, on whichever library thread printed it. Null restores stdout. A line printed
// while the hook changes may still reach the previous one.
using LogFunction = void (*)(void* context, const char* line);
void SetLogFunction(LogFunction log, void* context) noexcept;

// A running server holds the writer; the last release ends it after it has written what is
// queued (waiting a bounded time for a stdout that does not move).
void AcquireConsoleWriter() noexcept;
void ReleaseConsoleWriter() noexcept;

// Writes what is queued, waiting at most `timeout_ms`. Used by tests.
void FlushConsole(unsigned timeout_ms) noexcept;

// The console's part in the library's lifecycle (lifecycle/lifecycle.cpp).
//
// Made at load. At exit the writer gets 2 seconds in all to write what is queued; a stdout that
// does not move for that long is given up on: what is still queued is dropped, and the number
// of lines lost is said on standard error, if that takes a line without waiting past the same
// bound. Exit then goes on, however long the reader of stdout takes. Across a fork the console
// lock is held, and a child starts without the parent's writer.
void ConsoleAtLoad();
void ConsoleAtExit() noexcept;
// At an exit that has already ended every other thread, the writer among them (see
// platform::ExitHasEndedOtherThreads), nothing is waited for: what the writer had not written
// is dropped and said on standard error, as for a stdout that does not move.
void ConsoleAtExitAfterThreadsEnded() noexcept;
void ConsoleBeforeFork() noexcept;
void ConsoleAfterForkInParent() noexcept;
void ConsoleAfterForkInChild() noexcept;

// Lines dropped because the queue was full, since the process started.
unsigned long long DroppedConsoleLines() noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_CONSOLE_CONSOLE_H_
