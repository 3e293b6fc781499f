#include "console/console.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace sealpipe {
namespace {

// Enough for a burst of connections while a terminal scrolls; a stalled reader loses lines,
// never memory.
constexpr size_t kQueuedLinesLimit = kQueuedConsoleLinesLimit;
// A stdout that does not move for this long at the end of a server or of the process is given
// up on: what is still queued is dropped rather than keeping the host from stopping.
constexpr unsigned kFinalDrainMs = 2000;
// Most lines fit on the stack; longer ones (a long pipe name) are formatted into the heap.
constexpr size_t kLineBufferSize = 512;
// Once woken by a first line, the writer lets lines gather for this long before it writes, so
// that a busy server (three lines a connection, from different threads) costs one wake-up and
// one write per burst of connections rather than one per line. A drain does not wait for it.
constexpr auto kGatherTime = std::chrono::milliseconds(1);
// ... or until this many lines are queued: a quarter of the bound, so that a gathering writer
// never makes the queue drop lines while its reader keeps up.
constexpr size_t kGatherLinesLimit = kQueuedLinesLimit / 4;
// The writer keeps the memory of its batch between batches, up to this much.
constexpr size_t kKeptBatchBytes = 64 * 1024;

struct LogTarget {
  LogFunction log;
  void* context;
};

struct Console {
  // Serialises starting and stopping the writer, which the stops of several servers (and the
  // start of another one) may do at once; held across the bounded wait for the writer to end,
  // never while a line is printed.
  std::mutex writer_transition;
  std::mutex lock;
  // Told when the writer has written a batch or ended.
  std::condition_variable changed;
  // Wakes the writer: a first line, a full gathering, a drain, a stop.
  std::condition_variable writer_wake;
  std::deque<std::string> queue;
  bool writing = false;  // the writer holds lines taken from the queue
  // The writer waits for a first line and nobody has woken it yet; a printer that clears this
  // wakes it. Lines printed meanwhile need no wake-up of their own.
  bool writer_waiting = false;
  // The writer lets lines gather (see kGatherTime).
  bool writer_gathering = false;
  // Threads waiting for the queue to be written; the writer does not let lines gather for them.
  unsigned drain_waiters = 0;
  size_t holders = 0;
  // Read without the lock by ConsolePrint's direct path; written under it.
  std::atomic<bool> writer_running{false};
  bool writer_stop = false;
  // Which writer thread the state above belongs to. A writer given up on (stuck in a write when
  // its last server stopped) may come back after another has started; it then ends at once.
  unsigned writer_generation = 0;
  // Owned through a pointer so that a forked child, which has no such thread, can drop it
  // without joining it.
  std::thread* writer = nullptr;
  unsigned long long dropped = 0;
  unsigned long long dropped_unreported = 0;
  // Drops the writer has taken from dropped_unreported and says after its batch; what exit says
  // when the writer is stuck in that batch.
  unsigned long long dropped_in_hand = 0;
  // The hook, as one immutable pair that ConsolePrint reads without the lock. A call of the
  // hook counts itself in the slot of the epoch it started in; SetLogFunction moves the epoch on
  // and waits until the old slot is empty, so that once it returns no call of the old hook
  // runs or starts, and its pair can be freed.
  std::atomic<const LogTarget*> log{nullptr};
  std::atomic<unsigned> log_epoch{0};
  std::atomic<int> log_calls[2] = {{0}, {0}};
  std::mutex log_change;
};

// Calls of the hook that this thread is inside, per slot: a hook that itself replaces the hook
// cannot wait for its own call.
thread_local int own_log_calls[2] = {0, 0};

// Inside a QuietConsoleScope: this thread's lines go to the hook or nowhere.
thread_local bool quiet_thread = false;

// Never destroyed: threads may print while the process exits.
Console& TheConsole() noexcept {
  static Console* const console = new Console;
  return *console;
}

void EmitTo(LogFunction log, void* context, const std::string& text) noexcept {
  if (log == nullptr) {
    platform::WriteStandardOutput(text.data(), text.size());
    return;
  }
  // One call per line, without its line end; "\r\n" counts as one.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    try {
      const std::string line = text.substr(start, stop - start);
      log(context, line.c_str());
    } catch (...) {
      // A host's log function that throws loses its line, never the library's thread.
    }
    start = end + 1;
  }
}

// Writes `text` to the hook in place now, or to stdout unless `quiet`, counted as a call of the
// hook for as long as it runs (see Console::log_calls).
void Emit(const std::string& text, bool quiet = false) noexcept {
  Console& console = TheConsole();
  // Without a hook there is no call to count: a change of hook never waits for stdout. Looked
  // at first, since the count is a write that every printing thread makes to the same place.
  if (console.log.load(std::memory_order_acquire) == nullptr) {
    if (!quiet) EmitTo(nullptr, nullptr, text);
    return;
  }
  unsigned epoch = 0;
  int slot = 0;
  for (;;) {
    epoch = console.log_epoch.load();
    slot = static_cast<int>(epoch & 1);
    console.log_calls[slot].fetch_add(1);
    // Counted in the slot of the epoch it is still in: a change that moved on meanwhile may not
    // have seen this call, so it starts over in the new epoch.
    if (console.log_epoch.load() == epoch) break;
    console.log_calls[slot].fetch_sub(1);
  }
  const LogTarget* const target = console.log.load();
  if (target == nullptr) {
    // stdout may stall for as long as its reader likes; a change of hook never waits for it.
    console.log_calls[slot].fetch_sub(1);
    if (!quiet) EmitTo(nullptr, nullptr, text);
    return;
  }
  ++own_log_calls[slot];
  EmitTo(target->log, target->context, text);
  --own_log_calls[slot];
  console.log_calls[slot].fetch_sub(1);
}

// The note on `dropped` lost lines, made in `note`: its length, 0 when it cannot be made. On
// the stack, so that an exit with memory short can still say it.
using DropNote = char[128];
size_t FormatDropNote(unsigned long long dropped, DropNote& note) noexcept {
  const int length = std::snprintf(
      note, sizeof(note),
      "sealpipe: %llu console lines were dropped while standard output was not read\n", dropped);
  return length > 0 && static_cast<size_t>(length) < sizeof(note) ? static_cast<size_t>(length) : 0;
}

// Appends the note on lines dropped since the last batch to `batch`.
void AppendDropNote(unsigned long long dropped, std::string& batch) {
  DropNote note;
  batch.append(note, FormatDropNote(dropped, note));
}

void WriterLoop(unsigned generation) noexcept {
  Console& console = TheConsole();
  std::deque<std::string> taken;
  std::string batch;
  std::unique_lock<std::mutex> guard(console.lock);
  for (;;) {
    console.writer_waiting = true;
    console.writer_wake.wait(guard, [&] { return console.writer_stop || !console.queue.empty(); });
    console.writer_waiting = false;
    if (console.queue.empty()) break;
    if (!console.writer_stop && console.drain_waiters == 0) {
      console.writer_gathering = true;
      console.writer_wake.wait_for(guard, kGatherTime, [&] {
        return console.writer_stop || console.drain_waiters > 0 ||
               console.queue.size() >= kGatherLinesLimit;
      });
      console.writer_gathering = false;
    }
    // Everything queued goes in one write; printers queue behind it meanwhile.
    taken.swap(console.queue);
    const unsigned long long dropped = console.dropped_unreported;
    console.dropped_unreported = 0;
    console.dropped_in_hand = dropped;
    console.writing = true;
    guard.unlock();
    try {
      batch.clear();
      for (const std::string& line : taken) batch += line;
      if (dropped > 0) AppendDropNote(dropped, batch);
    } catch (...) {
      // Out of memory for the batch: its lines are lost, as a line that cannot be queued is.
    }
    taken.clear();
    Emit(batch);
    if (batch.capacity() > kKeptBatchBytes) std::string().swap(batch);
    // One flush a batch: the writer exists only for streams a reader drains as it goes (pipes,
    // terminals), and lines left in the stdio buffer would reach that reader only at exit.
    if (console.log.load() == nullptr) std::fflush(stdout);
    guard.lock();
    if (console.writer_generation != generation) return;
    console.dropped_in_hand = 0;
    console.writing = false;
    console.changed.notify_all();
  }
  console.writer_running = false;
  console.changed.notify_all();
}

// True when every conversion of `format` is a bare %s, %d or %u (or %%), the only ones the
// library's own lines use; those are made here, and anything else goes through vsnprintf.
bool OnlyPlainConversions(const char* format) noexcept {
  for (const char* at = std::strchr(format, '%'); at != nullptr; at = std::strchr(at + 2, '%')) {
    if (at[1] == '\0' || std::strchr("sdu%", at[1]) == nullptr) return false;
  }
  return true;
}

// A line made piece by piece on the stack, so that the string that carries it is allocated once,
// at its size; only a line longer than the buffer grows a string on the way.
class LineBuilder {
 public:
  void Append(const char* text, size_t size) {
    if (spilled_.empty() && used_ + size <= sizeof(buffer_)) {
      std::memcpy(buffer_ + used_, text, size);
      used_ += size;
      return;
    }
    if (spilled_.empty()) spilled_.assign(buffer_, used_);
    spilled_.append(text, size);
  }

  std::string Take() {
    return spilled_.empty() ? std::string(buffer_, used_) : std::move(spilled_);
  }

 private:
  char buffer_[kLineBufferSize];
  size_t used_ = 0;
  std::string spilled_;
};

// The line of a format OnlyPlainConversions accepted, as vsnprintf would make it.
std::string FormatPlain(const char* format, va_list arguments) {
  LineBuilder line;
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') {
      const char* const next = std::strchr(at, '%');
      const size_t run = next != nullptr ? static_cast<size_t>(next - at) : std::strlen(at);
      line.Append(at, run);
      at += run - 1;
      continue;
    }
    ++at;
    char digits[16];
    std::to_chars_result made{digits, std::errc()};
    switch (*at) {
      case 's': {
        const char* argument = va_arg(arguments, const char*);
        if (argument == nullptr) argument = "(null)";
        line.Append(argument, std::strlen(argument));
        continue;
      }
      case 'd':
        made = std::to_chars(digits, digits + sizeof(digits), va_arg(arguments, int));
        break;
      case 'u':
        made = std::to_chars(digits, digits + sizeof(digits), va_arg(arguments, unsigned int));
        break;
      default:
        line.Append("%", 1);
        continue;
    }
    line.Append(digits, static_cast<size_t>(made.ptr - digits));
  }
  return line.Take();
}

std::string Format(const char* format, va_list arguments) {
  // A server prints two or three lines for every connection, fixed texts or a number and a
  // text made beforehand; vsnprintf would take many times as long to make them.
  if (OnlyPlainConversions(format)) return FormatPlain(format, arguments);
  char line[kLineBufferSize];
  va_list retry;
  va_copy(retry, arguments);
  const int length = std::vsnprintf(line, sizeof(line), format, arguments);
  std::string text;
  if (length < 0) {
    va_end(retry);
    return text;
  }
  if (static_cast<size_t>(length) < sizeof(line)) {
    text.assign(line, static_cast<size_t>(length));
  } else {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(&text[0], text.size(), format, retry);
    text.resize(static_cast<size_t>(length));
  }
  va_end(retry);
  return text;
}

}  // namespace

void ConsolePrint(const char* format, ...) noexcept {
  if (format == nullptr) return;
  // A quiet line with no hook to take it is not even formatted.
  if (quiet_thread && TheConsole().log.load() == nullptr) return;
  try {
    va_list arguments;
    va_start(arguments, format);
    std::string text = Format(format, arguments);
    va_end(arguments);
    if (text.empty()) return;

    // A quiet line never queues for stdout: the hook, when there is one, takes it in place.
    if (quiet_thread) {
      Emit(text, true);
      return;
    }
    Console& console = TheConsole();
    // Without a writer (stdout that cannot stall, or no server) a line goes straight out, and
    // takes no lock of the library on the way: every connection prints three.
    if (!console.writer_running.load(std::memory_order_acquire)) {
      Emit(text);
      return;
    }
    std::unique_lock<std::mutex> guard(console.lock);
    if (!console.writer_running) {
      guard.unlock();
      Emit(text);
      return;
    }
    if (console.queue.size() >= kQueuedLinesLimit) {
      ++console.dropped;
      ++console.dropped_unreported;
      return;
    }
    console.queue.push_back(std::move(text));
    // Only the line that finds the writer waiting wakes it, and only a gathering that has
    // grown large cuts its wait short; every other line is taken with theirs.
    bool wake = false;
    if (console.writer_waiting) {
      console.writer_waiting = false;
      wake = true;
    } else if (console.writer_gathering && console.queue.size() == kGatherLinesLimit) {
      wake = true;
    }
    guard.unlock();
    // Told outside the lock, so that the writer does not wake only to wait for it.
    if (wake) console.writer_wake.notify_one();
  } catch (...) {
    // Out of memory: the line is lost, the caller is not.
  }
}

QuietConsoleScope::QuietConsoleScope(bool quiet) noexcept : previous_(quiet_thread) {
  quiet_thread = quiet;
}

QuietConsoleScope::~QuietConsoleScope() { quiet_thread = previous_; }

void SetLogFunction(LogFunction log, void* context) noexcept {
  Console& console = TheConsole();
  const LogTarget* target = nullptr;
  if (log != nullptr) {
    target = new (std::nothrow) LogTarget{log, context};
    if (target == nullptr) return;  // out of memory: the hook stays as it was
  }
  std::lock_guard<std::mutex> change(console.log_change);
  const LogTarget* const previous = console.log.exchange(target);
  // Calls that started before the exchange counted themselves in the current epoch's slot;
  // calls from now on count in the next one and see the new hook. Once the old slot is empty
  // (but for this thread's own calls, when a hook replaces itself) nothing uses `previous`.
  const unsigned epoch = console.log_epoch.fetch_add(1);
  const int slot = static_cast<int>(epoch & 1);
  while (console.log_calls[slot].load() > own_log_calls[slot]) std::this_thread::yield();
  if (own_log_calls[slot] == 0) delete previous;
  // A hook that replaced itself is still running on this thread: its pair is left to the
  // process, a few bytes, rather than freed under it.
}

void AcquireConsoleWriter() noexcept {
  Console& console = TheConsole();
  std::lock_guard<std::mutex> transition(console.writer_transition);
  std::lock_guard<std::mutex> guard(console.lock);
  ++console.holders;
  if (console.writer_running || !platform::StandardOutputCanStall()) return;
  if (console.writer != nullptr) return;
  try {
    console.writer_stop = false;
    console.writer = new std::thread(WriterLoop, ++console.writer_generation);
    console.writer_running = true;
  } catch (...) {
    // Without a writer lines are written directly, as before any server started.
  }
}

void ReleaseConsoleWriter() noexcept {
  Console& console = TheConsole();
  std::lock_guard<std::mutex> transition(console.writer_transition);
  std::unique_ptr<std::thread> writer;
  {
    std::unique_lock<std::mutex> guard(console.lock);
    if (console.holders == 0 || --console.holders > 0 || console.writer == nullptr) return;
    console.writer_stop = true;
    console.writer_wake.notify_one();
    const bool ended = console.changed.wait_for(guard, std::chrono::milliseconds(kFinalDrainMs),
                                                [&] { return !console.writer_running; });
    if (!ended) {
      // stdout has not moved for the whole drain: the writer is stuck in a write. Leave it to
      // finish on its own, and to end then without touching what a later writer holds; lines
      // printed meanwhile are written directly. What it never got to is dropped, and said by
      // the next writer.
      console.writer->detach();
      delete console.writer;
      console.writer = nullptr;
      ++console.writer_generation;
      console.writer_running = false;
      console.writing = false;
      console.dropped += console.queue.size();
      console.dropped_unreported += console.queue.size();
      console.queue.clear();
      return;
    }
    writer.reset(console.writer);
    console.writer = nullptr;
  }
  writer->join();
}

namespace {

// Waits, at most `timeout`, until the writer has written everything queued (or there is no
// writer). False when `guard` could not be had or the time ran out; `guard` is then locked only
// in the second case.
bool WaitForDrain(std::unique_lock<std::mutex>& guard, std::chrono::milliseconds timeout) {
  Console& console = TheConsole();
  if (!guard.try_lock()) {
    // At exit another thread may hold the lock for good (it was cut off mid-line).
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!guard.try_lock()) return false;
  }
  ++console.drain_waiters;
  if (console.writer_gathering) console.writer_wake.notify_one();
  const bool drained = console.changed.wait_for(guard, timeout, [&] {
    return !console.writer_running || (console.queue.empty() && !console.writing);
  });
  --console.drain_waiters;
  return drained;
}

}  // namespace

void FlushConsole(unsigned timeout_ms) noexcept {
  std::unique_lock<std::mutex> guard(TheConsole().lock, std::defer_lock);
  WaitForDrain(guard, std::chrono::milliseconds(timeout_ms));
}

void ConsoleAtLoad() { TheConsole(); }

namespace {

// Drops what is still queued, with what the writer took in hand, and says how many lines were
// lost on standard error, waiting at most `left_ms` for it. Lines of the batch the writer is
// stuck in were handed to the stream; how many of them the reader gets is the stream's
// business, and they are not counted here. The note goes where a reader can still see it: the
// stalled stream itself has no room, and calling a host's log function that stalled might never
// return. `guard` holds the console lock and is released before the note is written.
void DropQueuedLinesAndSay(std::unique_lock<std::mutex>& guard, uint32_t left_ms) noexcept {
  Console& console = TheConsole();
  const unsigned long long lost =
      console.dropped_unreported + console.dropped_in_hand + console.queue.size();
  console.dropped += console.queue.size();
  console.dropped_unreported = 0;
  console.dropped_in_hand = 0;
  console.queue.clear();
  guard.unlock();
  if (lost == 0) return;
  DropNote note;
  const size_t length = FormatDropNote(lost, note);
  if (length == 0) return;
  platform::WriteStandardErrorWithin(note, length, left_ms);
}

}  // namespace

void ConsoleAtExit() noexcept {
  Console& console = TheConsole();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinalDrainMs);
  std::unique_lock<std::mutex> guard(console.lock, std::defer_lock);
  if (WaitForDrain(guard, std::chrono::milliseconds(kFinalDrainMs)) || !guard.owns_lock()) return;
  // The stream has not moved for the whole bound, and the writer is stuck in a write that no
  // lock of the process waits for (see WriteStandardOutput), so exit can go on without it.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      give_up - std::chrono::steady_clock::now());
  DropQueuedLinesAndSay(guard, left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0);
}

void ConsoleAtExitAfterThreadsEnded() noexcept {
  Console& console = TheConsole();
  // Tried, never waited for: a thread that exit ended while it held the lock never lets go.
  std::unique_lock<std::mutex> guard(console.lock, std::try_to_lock);
  if (!guard.owns_lock() || !console.writer_running) return;
  // The writer is gone too, and the condition it waited on may still be handed to it: nothing
  // here may wait on that condition, or for the writer, again.
  DropQueuedLinesAndSay(guard, kFinalDrainMs);
}

void ConsoleBeforeFork() noexcept {
  Console& console = TheConsole();
  console.writer_transition.lock();
  console.log_change.lock();
  console.lock.lock();
}

void ConsoleAfterForkInParent() noexcept {
  Console& console = TheConsole();
  console.lock.unlock();
  console.log_change.unlock();
  console.writer_transition.unlock();
}

void ConsoleAfterForkInChild() noexcept {
  Console& console = TheConsole();
  // The child has no writer thread and no servers: lines go straight out again, and whatever
  // the parent had queued is the parent's to write.
  console.writer = nullptr;
  console.writer_running = false;
  console.writing = false;
  console.writer_waiting = false;
  console.writer_gathering = false;
  console.drain_waiters = 0;
  console.holders = 0;
  console.queue.clear();
  // Calls of the hook that other threads of the parent were making do not exist here.
  console.log_calls[0] = own_log_calls[0];
  console.log_calls[1] = own_log_calls[1];
  // The parent's writer may have been waiting on the condition, which then still counts that
  // waiter: the child's first notification would wait for good for it to leave. A fresh one
  // takes its place (the old one is never destroyed: that, too, would wait for the waiter).
  new (&console.changed) std::condition_variable;
  new (&console.writer_wake) std::condition_variable;
  console.lock.unlock();
  console.log_change.unlock();
  console.writer_transition.unlock();
}

unsigned long long DroppedConsoleLines() noexcept {
  Console& console = TheConsole();
  std::lock_guard<std::mutex> guard(console.lock);
  return console.dropped;
}

}  // namespace sealpipe
