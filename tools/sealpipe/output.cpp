#include "output.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "sealpipe.h"
#include "util/utf.h"

namespace sealpipe::cli {
namespace {

// Serialises the tool's own lines: server callbacks run on several threads at once.
std::mutex& OutputMutex() {
  // Never destroyed: a callback may still print while the process exits.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUnitEscape(uint32_t unit, std::string* out) {
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(unit >> shift) & 0xF]);
}

// The UTF-8 text as UTF-16 units, invalid parts replaced.
std::u16string Utf16OfUtf8(std::string_view text) {
  std::u16string units;
  utf::Utf8ToUtf16(text, &units, utf::Mode::kReplace);
  return units;
}

void WriteLine(std::FILE* stream, const std::string& line) {
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stream);
  std::fflush(stream);
}

void LogToStandardError(void*, const char* line) { PrintLine(stderr, line); }

constexpr size_t kQueuedLinesLimit = 4096;
constexpr size_t kQueuedBytesLimit = size_t{16} << 20;

struct LineQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  size_t queued_bytes = 0;
  // The writer is inside a write: the queue being empty does not yet mean all was written.
  bool writing = false;
  bool finishing = false;
  bool started = false;
  unsigned long long dropped = 0;
  std::thread writer;
};

// Never destroyed: a handler may still queue a line while the process exits.
LineQueue& Queue() {
  static LineQueue* const queue = new LineQueue;
  return *queue;
}

void WriteQueuedLines(LineQueue& queue) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  for (;;) {
    queue.changed.wait(lock, [&] { return !queue.lines.empty() || queue.finishing; });
    if (queue.lines.empty()) return;
    std::string line = std::move(queue.lines.front());
    queue.lines.pop_front();
    queue.queued_bytes -= line.size();
    queue.writing = true;
    lock.unlock();
    // Only this thread writes stdout while the queue runs, so this is where a stalled reader
    // holds things up, and nowhere else. Without PrintLine's lock: lines for standard error
    // (the library's, the drop count) must not wait behind a write to a stalled stdout.
    WriteLine(stdout, line);
    lock.lock();
    queue.writing = false;
    queue.changed.notify_all();
  }
}

void DiscardLog(void*, const char*) {}

}  // namespace

void PrintLine(std::FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> guard(OutputMutex());
  WriteLine(stream, line);
}

void StartQueuedOutput() {
  LineQueue& queue = Queue();
  const std::lock_guard<std::mutex> guard(queue.mutex);
  if (queue.started) return;
  queue.writer = std::thread(WriteQueuedLines, std::ref(queue));
  queue.started = true;
}

void QueueLine(std::string line) noexcept {
  try {
    LineQueue& queue = Queue();
    const std::lock_guard<std::mutex> guard(queue.mutex);
    // One line larger than the byte limit still goes out when nothing else waits.
    const bool fits =
        queue.lines.size() < kQueuedLinesLimit &&
        (queue.lines.empty() || queue.queued_bytes + line.size() <= kQueuedBytesLimit);
    if (!queue.started || queue.finishing || !fits) {
      ++queue.dropped;
      return;
    }
    queue.queued_bytes += line.size();
    queue.lines.push_back(std::move(line));
    queue.changed.notify_all();
  } catch (...) {
    // Out of memory: the line is lost, its printer goes on.
  }
}

bool FinishQueuedOutput(std::chrono::milliseconds limit) {
  LineQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  const bool written =
      queue.changed.wait_for(lock, limit, [&] { return queue.lines.empty() && !queue.writing; });
  queue.finishing = true;
  queue.dropped += queue.lines.size();
  queue.lines.clear();
  queue.queued_bytes = 0;
  const unsigned long long dropped = queue.dropped;
  queue.changed.notify_all();
  lock.unlock();
  if (dropped > 0) {
    PrintLine(stderr, "sealpipe: " + std::to_string(dropped) +
                          " lines were dropped while standard output was not read");
  }
  if (!written || !queue.writer.joinable()) return written;
  queue.writer.join();
  return true;
}

std::string Quoted(std::string_view text) {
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

std::string ReceivedLine(uint8_t type, int32_t value, std::string_view text) {
  return "received type=" + std::to_string(type) + " value=" + std::to_string(value) +
         " text=" + Quoted(text);
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  // Surrogate pairs come out as two escapes, which is how JSON writes characters beyond U+FFFF.
  for (const char16_t unit : Utf16OfUtf8(text)) {
    switch (unit) {
      case u'"':
        json += "\\\"";
        break;
      case u'\\':
        json += "\\\\";
        break;
      case u'\n':
        json += "\\n";
        break;
      case u'\r':
        json += "\\r";
        break;
      case u'\t':
        json += "\\t";
        break;
      default:
        if (unit < 0x20 || unit >= 0x7F) {
          AppendUnitEscape(unit, &json);
        } else {
          json.push_back(static_cast<char>(unit));
        }
    }
  }
  json.push_back('"');
  return json;
}

std::string ReceivedLine(const sealpipe_message& message) {
  return ReceivedLine(message.type, message.value,
                      std::string_view(message.text, message.text_size)) +
         " pid=" + std::to_string(message.sender_pid);
}

std::string JsonReceivedLine(const sealpipe_message& message) {
  return "{\"type\":" + std::to_string(message.type) +
         ",\"value\":" + std::to_string(message.value) +
         ",\"text\":" + JsonString(std::string_view(message.text, message.text_size)) +
         ",\"pid\":" + std::to_string(message.sender_pid) +
         ",\"checked\":" + (message.checked ? "true" : "false") + "}";
}

void ReportError(const std::string& pipe, uint32_t error) {
  PrintLine(stderr, "sealpipe: " + pipe + ": " + sealpipe_error_text(error) + " (error " +
                        std::to_string(error) + ")");
}

void RouteLibraryLog(bool verbose) {
  sealpipe_set_log(verbose ? LogToStandardError : DiscardLog, nullptr);
}

std::string RandomHex() {
  std::random_device device;
  const uint64_t bits = (uint64_t{device()} << 32) ^ device();
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(bits));
  return hex;
}

}  // namespace sealpipe::cli
