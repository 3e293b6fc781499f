// A host linked to the shared library that exits while its compatible server runs and a console
// line is on its way to the writer thread.
//
// On Windows, ExitProcess ends every other thread wherever it is, and only then runs the DLL's
// exit hooks (DLL_PROCESS_DETACH). The writer may be ended after a new line woke it and before
// it ran again; the condition it waited on then still counts it as the one being woken, and any
// later wait on that condition, bounded or not, never returns. A busy machine makes that moment
// rare but real. The child below makes it frequent: it learns which thread is the writer (the
// one that calls the log hook), prints a line that wakes it, and suspends it at once, so that
// exit often ends it before it got past its wait. Each round is a new child; a child that hangs
// in its exit is what the suite's time limit catches.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/child_process.h"
#include "sealpipe.h"

namespace {

constexpr char kChildFlag[] = "--exit-with-server-child";
constexpr char kExitingLine[] = "child: exiting";
constexpr int kRounds = 30;

// The child's output: one WriteFile a line, from a buffer on the stack, so that neither the C
// library's stdout lock nor the heap's is held by a thread that is suspended in here.
void Say(const char* text) {
  char line[1024];
  const int length = std::snprintf(line, sizeof(line), "%s\n", text);
  if (length <= 0) return;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line,
            static_cast<DWORD>(std::min<size_t>(static_cast<size_t>(length), sizeof(line) - 1)),
            &written, nullptr);
}

DWORD main_thread = 0;
volatile LONG writer_thread = 0;
HANDLE writer_seen = nullptr;

// Lines printed while the writer runs reach the hook on the writer thread; the first one from
// a thread other than main names it.
void EchoLine(void*, const char* line) {
  const DWORD self = GetCurrentThreadId();
  if (self != main_thread &&
      InterlockedCompareExchange(&writer_thread, static_cast<LONG>(self), 0) == 0) {
    SetEvent(writer_seen);
  }
  Say(line);
}

void IgnoreMessage(uint8_t, int32_t, const char*) {}

int RunChild() {
  main_thread = GetCurrentThreadId();
  writer_seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (writer_seen == nullptr) return 2;
  sealpipe_set_log(EchoLine, nullptr);
  char pipe[96];
  std::snprintf(pipe, sizeof(pipe), "\\\\.\\pipe\\sealpipe-exit-%lu", GetCurrentProcessId());
  // stdout is the parent's pipe, so the server's lines go through the writer.
  if (!StartIpcServer(pipe, IgnoreMessage)) return 3;
  // One delivery makes the server's threads print, through the writer.
  ReleaseIPC(IPCClientSend(pipe, 7, 1, "x"));
  WaitForSingleObject(writer_seen, INFINITE);
  // Time for the writer to write the delivery's lines and wait for more: a line printed then
  // is one that wakes it. Only how often a round meets that moment depends on it.
  Sleep(50);
  HANDLE writer = OpenThread(THREAD_SUSPEND_RESUME, FALSE, static_cast<DWORD>(writer_thread));
  if (writer == nullptr) return 4;
  Say(kExitingLine);
  // A name nobody serves: "Could not open pipe. GLE=2" is printed on this thread, queued, and
  // wakes the writer, which gets no time to run before exit ends it.
  char nobody[96];
  std::snprintf(nobody, sizeof(nobody), "\\\\.\\pipe\\sealpipe-exit-none-%lu",
                GetCurrentProcessId());
  ReleaseIPC(IPCClientSend(nobody, 7, 1, "x"));
  SuspendThread(writer);
  // Straight to ExitProcess: the writer may be suspended inside the heap, which this program's
  // own exit (its static destructors) would wait for before any DLL's exit ran.
  ExitProcess(0);
}

TEST(ExitWithAServer, EndsWhenExitCutTheWriterOffWhileALineWokeIt) {
  for (int round = 0; round < kRounds; ++round) {
    sealpipe::tools::ChildProcess child(sealpipe::tools::ThisProgram{}, {kChildFlag});
    ASSERT_TRUE(child.started()) << child.start_error();
    // No bound of its own: a child that never ends is the suite's time limit's to catch.
    const std::optional<int> code = child.WaitForExit(std::chrono::hours(24));
    ASSERT_TRUE(code.has_value());
    const std::string output = sealpipe::tools::WithoutCarriageReturns(child.OutputText());
    EXPECT_EQ(*code, 0) << "round " << round << "\n" << output << child.ErrorText();
    EXPECT_NE(output.find(std::string(kExitingLine) + "\n"), std::string::npos)
        << "round " << round << "\n"
        << output << child.ErrorText();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0) return RunChild();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
