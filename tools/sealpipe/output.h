// What the tool itself prints: whole lines, flushed at once and never interleaved, and message
// texts quoted so that any bytes stay readable on one line.
#ifndef SEALPIPE_TOOLS_SEALPIPE_OUTPUT_H_
#define SEALPIPE_TOOLS_SEALPIPE_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace sealpipe::cli {

// Writes one line and flushes it, so that a process reading our output sees it at once even
// where stdout is fully buffered (a pipe on Windows, whose C runtime has no line buffering).
// Safe from several threads at once: server callbacks print through it.
void PrintLine(std::FILE* stream, const std::string& line);

// `text` in double quotes; backslash, double quote and control characters escaped.
std::string Quoted(const std::string& text);

// What "serve" prints for one delivered message.
std::string ReceivedLine(uint8_t type, int32_t value, const std::string& text);

// 16 random hexadecimal digits, for names and texts nobody else can guess.
std::string RandomHex();

}  // namespace sealpipe::cli

#endif  // SEALPIPE_TOOLS_SEALPIPE_OUTPUT_H_
