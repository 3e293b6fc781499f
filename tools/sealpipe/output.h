// What the tool itself prints: whole lines, flushed at once and never interleaved, message texts
// quoted so that any bytes stay readable on one line, and where the library's own console lines
// go.
#ifndef SEALPIPE_TOOLS_SEALPIPE_OUTPUT_H_
#define SEALPIPE_TOOLS_SEALPIPE_OUTPUT_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sealpipe.h"

namespace sealpipe::cli {

// Writes one line and flushes it, so that a process reading our output sees it at once even
// where stdout is fully buffered (a pipe on Windows, whose C runtime has no line buffering).
// Safe from several threads at once: server callbacks print through it.
void PrintLine(std::FILE* stream, const std::string& line);

// Standard output for lines that server threads print. A reader that stops reading must not
// block them: a handler that waits in its own output holds up the server's stop, and with it the
// exit. So the lines go into a bounded queue (4096 lines, 16 MiB), which a thread of its own
// writes out; a line that finds the queue full is dropped and counted. Start it once, before the
// first line; lines queued before then are dropped.
void StartQueuedOutput();
// Queues `line` (without its line end). Never blocks on the stream; safe from any thread.
void QueueLine(std::string line) noexcept;
// Waits at most `limit` for the queued lines to be written, then says on standard error how many
// were dropped. True once everything queued was written and the writer thread has ended; false
// when the writer is still stuck in a write, which then must not be waited for: the caller ends
// the process without flushing stdout (std::_Exit), since the C runtime's exit would wait for
// that write's lock.
bool FinishQueuedOutput(std::chrono::milliseconds limit);

// `text` in double quotes; backslash, double quote and control characters escaped.
std::string Quoted(std::string_view text);

// What "serve" prints for one delivered message.
std::string ReceivedLine(uint8_t type, int32_t value, std::string_view text);
// The same with the sender's process id, as "serve" prints it.
std::string ReceivedLine(const sealpipe_message& message);

// `text`, in UTF-8, as a JSON string of ASCII characters only: everything beyond
// ASCII as \uXXXX escapes, so that the line means the same whatever a console does with bytes.
// What does not decode becomes U+FFFD.
std::string JsonString(std::string_view text);

// What "serve --json" prints for one delivered message: one JSON object.
std::string JsonReceivedLine(const sealpipe_message& message);

// "sealpipe: PIPE: WORDS (error N)" on standard error.
void ReportError(const std::string& pipe, uint32_t error);

// The library's console lines go to standard error with `verbose`, otherwise nowhere: the
// tool's standard output carries only its own lines.
void RouteLibraryLog(bool verbose);

// 16 random hexadecimal digits, for names and texts nobody else can guess.
std::string RandomHex();

}  // namespace sealpipe::cli

#endif  // SEALPIPE_TOOLS_SEALPIPE_OUTPUT_H_
