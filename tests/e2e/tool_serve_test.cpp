// The sealpipe tool's server, run as a user runs it: a process of its own that the test sends to,
// interrupts and reads.
#include <gtest/gtest.h>

#if defined(SEALPIPE_TOOL_RELATIVE_PATH)

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/peer.h"
#include "e2e/tool_support.h"
#include "sealpipe.h"
#include "support/child_process.h"
#include "support/process_id.h"
#include "support/test_pipe_name.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/generous_wait.h"
#include "support/scratch_directory.h"
#endif

namespace sealpipe::test::e2e {
namespace {

TEST(ToolServe, PrintsEveryMessageOnOneQuotedLine) {
  const std::string pipe = UniquePipeName("tool-serve");
  ChildProcess tool(BesideOwnExecutable(SEALPIPE_TOOL_RELATIVE_PATH), {"serve", pipe});
  ASSERT_TRUE(tool.started()) << tool.start_error();
  ASSERT_TRUE(tool.WaitForLineStartingWith("listening ").has_value())
      << tool.OutputText() << tool.ErrorText();

  EXPECT_EQ(IPCClientSend(pipe.c_str(), 7, 42, "say \"hi\"\\\tthere"), nullptr);
  IPC::IPCContextMenusClient(WidePath(pipe)).ContextMenusCommand(3, L"");
  const std::vector<std::string> lines = tool.WaitForLinesStartingWith("received ", 2);
  ASSERT_EQ(lines.size(), 2u) << tool.OutputText();
  // Both came from this process: the server names it as their sender.
  const std::string pid = " pid=" + std::to_string(CurrentProcessId());
  EXPECT_EQ(lines[0], "received type=7 value=42 text=\"say \\\"hi\\\"\\\\\\x09there\"" + pid);
  EXPECT_EQ(lines[1], "received type=6 value=3 text=\"\"" + pid);

#if !defined(_WIN32)
  ASSERT_TRUE(tool.RequestStop());
  EXPECT_EQ(tool.WaitForExit(), 0) << "serve ends with status 0 on SIGTERM";
#endif
}

#if !defined(_WIN32)
// Linux refuses a second server process on a live pipe, so the tool must not claim to listen.
// (Windows lets several processes create instances of one pipe.)
TEST(ToolServe, RefusesAPipeAnotherProcessServes) {
  const std::string pipe = UniquePipeName("tool-taken");
  ServerPeer other(pipe);
  ASSERT_TRUE(other.ready()) << other.failure();

  const ToolRun run = RunTool({"serve", pipe});
  EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
  EXPECT_EQ(run.output.find("listening "), std::string::npos) << run.output;
  EXPECT_NE(run.errors.find(ErrorLine(pipe, 5)), std::string::npos) << run.errors;
}

// Each stop signal ends the server in order: exit status 0, not death by the signal, and the
// name no longer served, so that a sender learns at once that nobody is there.
TEST(ToolServe, StopsItsServerAndExits0OnEveryStopSignal) {
  for (const int stop_signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string pipe = UniquePipeName("tool-stop");
    ChildProcess tool(ToolPath(), {"serve", pipe});
    ASSERT_TRUE(tool.started()) << tool.start_error();
    ASSERT_TRUE(tool.WaitForLineStartingWith("listening ").has_value()) << tool.ErrorText();
    ASSERT_EQ(sealpipe_send(pipe.c_str(), 7, 1, "x", 1, 10000, nullptr), 0u);
    ASSERT_TRUE(tool.WaitForLineStartingWith("received ").has_value()) << tool.OutputText();

    ASSERT_EQ(kill(static_cast<pid_t>(tool.process_id()), stop_signal), 0);
    EXPECT_EQ(tool.WaitForExit(), 0) << "signal " << stop_signal << ": " << tool.ErrorText();
    EXPECT_EQ(tool.ending_signal(), 0) << "signal " << stop_signal;
    EXPECT_EQ(sealpipe_send(pipe.c_str(), 7, 2, "y", 1, 10000, nullptr), 2u)
        << "signal " << stop_signal;
  }
}
#endif

// Ends a serving tool so that its streams can be read to their end: with a stop signal, which it
// must answer with status 0, where there is one; on Windows there is nothing to interrupt it
// with, so it is killed.
void EndServingTool(ChildProcess& tool) {
#if defined(_WIN32)
  tool.Kill();
  tool.WaitForExit();
#else
  ASSERT_TRUE(tool.RequestStop());
  EXPECT_EQ(tool.WaitForExit(), 0);
#endif
}

std::string JsonEscapedPipe(const std::string& pipe) {
  std::string escaped;
  for (const char c : pipe) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

TEST(ToolServe, JsonPrintsOneObjectPerMessage) {
  const std::string pipe = UniquePipeName("tool-json");
  ChildProcess tool(ToolPath(), {"serve", "--json", pipe});
  ASSERT_TRUE(tool.started()) << tool.start_error();
  const std::optional<std::string> listening = tool.WaitForLineStartingWith("{");
  ASSERT_TRUE(listening.has_value()) << tool.ErrorText();
  EXPECT_EQ(*listening, "{\"listening\":\"" + JsonEscapedPipe(pipe) + "\"}");

  struct JsonCase {
    uint8_t type;
    uint32_t value;
    std::string text;
    std::string json;
  };
  std::vector<JsonCase> cases = {
      {7, 42, "say \"hi\" \\ there", R"({"type":7,"value":42,"text":"say \"hi\" \\ there"})"},
      {9, 4294967295u, std::string("t\tn\nr\r\x01\x1f\x7f\0end", 13),
       R"({"type":9,"value":-1,"text":"t\tn\nr\r\u0001\u001f\u007f\u0000end"})"},
      {0, 0, "", R"({"type":0,"value":0,"text":""})"},
  };
  // Texts are UTF-8 on every platform; a character beyond U+FFFF is a surrogate pair, as JSON
  // writes it.
  cases.push_back({8, 3,
                   "gr\xC3\xBC\xC3\x9F"
                   "e",
                   R"({"type":8,"value":3,"text":"gr\u00fc\u00dfe"})"});
  cases.push_back({1, 1, "ab\xf0\x9f\x98\x80", R"({"type":1,"value":1,"text":"ab\ud83d\ude00"})"});
  std::vector<std::string> expected;
  const std::string sender =
      ",\"pid\":" + std::to_string(CurrentProcessId()) + ",\"checked\":true}";
  for (const JsonCase& c : cases) {
    ASSERT_EQ(
        sealpipe_send(pipe.c_str(), c.type, c.value, c.text.data(), c.text.size(), 10000, nullptr),
        0u);
    expected.push_back(c.json.substr(0, c.json.size() - 1) + sender);
  }
  std::vector<std::string> lines = tool.WaitForLinesStartingWith("{\"type\":", cases.size());
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << tool.OutputText();
}

// The library's console lines (it prints one per connection) reach standard error only with
// --verbose, and standard output never: it carries the tool's own lines alone.
TEST(ToolServe, LibraryLinesGoToStandardErrorOnlyWhenVerbose) {
  for (const bool verbose : {false, true}) {
    const std::string pipe = UniquePipeName("tool-verbose");
    std::vector<std::string> arguments = {"serve", pipe};
    if (verbose) arguments.insert(arguments.begin() + 1, "--verbose");
    ChildProcess tool(ToolPath(), arguments);
    ASSERT_TRUE(tool.started()) << tool.start_error();
    ASSERT_TRUE(tool.WaitForLineStartingWith("listening ").has_value()) << tool.ErrorText();
    ASSERT_EQ(sealpipe_send(pipe.c_str(), 7, 1, "x", 1, 10000, nullptr), 0u);
    ASSERT_TRUE(tool.WaitForLineStartingWith("received ").has_value()) << tool.OutputText();
    ASSERT_NO_FATAL_FAILURE(EndServingTool(tool));
    for (const std::string& line : tool.OutputLines()) {
      EXPECT_TRUE(line.rfind("listening ", 0) == 0 || line.rfind("received ", 0) == 0)
          << "verbose=" << verbose << ": " << line;
    }
    EXPECT_EQ(tool.ErrorText().find("Client connected") != std::string::npos, verbose)
        << "verbose=" << verbose << ": " << tool.ErrorText();
  }
}

#if !defined(_WIN32)
// The tool serving with a standard output that its reader stopped reading once it had seen the
// "listening" line: a pipe whose read end is held open and never read again. Its standard error
// goes to a file.
class ToolWithStalledOutput {
 public:
  ToolWithStalledOutput(const std::string& pipe, const std::string& errors_path) {
    int output[2];
    if (::pipe(output) != 0) return;
    const std::string tool = ToolPath();
    process_ = fork();
    if (process_ == 0) {
      const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (errors < 0 || dup2(output[1], STDOUT_FILENO) < 0 || dup2(errors, STDERR_FILENO) < 0) {
        _exit(126);
      }
      close(output[0]);
      execl(tool.c_str(), tool.c_str(), "serve", pipe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(output[1]);
    output_ = output[0];
  }
  ~ToolWithStalledOutput() {
    if (process_ > 0) {
      kill(process_, SIGKILL);
      Reap();
    }
    if (output_ >= 0) close(output_);
  }

  // Reads one byte at a time until the "listening" line is complete, so that nothing after it
  // is taken from the pipe.
  bool WaitUntilListening() {
    std::string line;
    char byte = 0;
    for (;;) {
      const ssize_t count = read(output_, &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      if (byte == '\n') return line.rfind("listening ", 0) == 0;
      line.push_back(byte);
    }
  }

  bool Signal(int number) { return process_ > 0 && kill(process_, number) == 0; }

  // The exit status once the tool has ended, or empty when it was still running after the
  // generous wait (only a hang gets there).
  std::optional<int> WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t reaped = waitpid(process_, &status, WNOHANG);
      if (reaped == process_) {
        process_ = -1;
        return status;
      }
      if (reaped < 0 && errno != EINTR) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // What is left in the pipe, read only once the tool has ended.
  std::string RemainingOutput() {
    std::string text;
    char chunk[4096];
    for (ssize_t count; (count = read(output_, chunk, sizeof(chunk))) != 0;) {
      if (count < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(chunk, static_cast<size_t>(count));
    }
    return text;
  }

  bool started() const { return process_ > 0 && output_ >= 0; }

 private:
  void Reap() {
    while (waitpid(process_, nullptr, 0) < 0 && errno == EINTR) {
    }
    process_ = -1;
  }

  pid_t process_ = -1;
  int output_ = -1;
};

// A reader that stops reading fills the pipe and then the tool's own queue: handlers drop lines
// rather than wait for it, so every send is still handled, and SIGTERM still ends the tool with
// status 0, saying on standard error how many lines were lost.
TEST(ToolServe, ServesAndStopsWhileNobodyReadsItsOutput) {
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(stop_signal));
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string errors_path = scratch.path() + "/errors";
    const std::string pipe = UniquePipeName("tool-stalled");
    ToolWithStalledOutput tool(pipe, errors_path);
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.WaitUntilListening());

    // About 20 MiB of lines: more than the pipe holds and more than the tool queues.
    const std::string text(64 * 1024, 'x');
    constexpr uint32_t kSends = 320;
    uint32_t failed = 0;
    for (uint32_t value = 0; value < kSends; ++value) {
      if (sealpipe_send(pipe.c_str(), 7, value, text.data(), text.size(), 10000, nullptr) != 0) {
        ++failed;
      }
    }
    EXPECT_EQ(failed, 0u) << "sends waited for the tool's output";

    ASSERT_TRUE(tool.Signal(stop_signal));
    const std::optional<int> status = tool.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the tool did not end with its output stalled";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

    // What got through is the lines in order from the first message on, the last one cut where
    // the write in progress was given up.
    const std::string output = tool.RemainingOutput();
    std::string expected;
    for (uint32_t value = 0; expected.size() <= output.size() && value < kSends; ++value) {
      expected += "received type=7 value=" + std::to_string(value) + " text=\"" + text + "\"\n";
    }
    EXPECT_FALSE(output.empty());
    EXPECT_EQ(expected.compare(0, output.size(), output), 0) << output.substr(0, 80);
    std::ifstream errors_file(errors_path);
    const std::string errors((std::istreambuf_iterator<char>(errors_file)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(errors.find(" lines were dropped while standard output was not read"),
              std::string::npos)
        << errors;
  }
}
#endif
// The tool on both ends: serve answers, send prints the answer, and both take a credential.
struct AnswerCase {
  const char* name;
  std::vector<std::string> serve_options;
  std::vector<std::string> send_options;
  std::string text;
  int exit_code;
  std::string output;  // what send prints
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ToolAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(ToolAnswers, SendPrintsWhatServeAnswered) {
  const AnswerCase& c = GetParam();
  const std::string pipe = UniquePipeName("tool-answer");
  std::vector<std::string> serve = {"serve"};
  serve.insert(serve.end(), c.serve_options.begin(), c.serve_options.end());
  serve.push_back(pipe);
  ChildProcess tool(ToolPath(), serve);
  ASSERT_TRUE(tool.started()) << tool.start_error();
  ASSERT_TRUE(tool.WaitForLineStartingWith("listening ").has_value()) << tool.ErrorText();

  // The text goes through standard input, as bytes: a command line is the test harness's
  // encoding to choose (on Windows its ANSI code page), not the tool's.
  const InputFile input(c.text);
  std::vector<std::string> send = {"send"};
  send.insert(send.end(), c.send_options.begin(), c.send_options.end());
  send.insert(send.end(), {pipe, "7", "5", "-"});
  const ToolRun run = RunTool(send, input.path());
  EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
  EXPECT_EQ(run.output, c.output) << run.errors;
  ASSERT_TRUE(tool.WaitForLineStartingWith("received ").has_value()) << tool.OutputText();
  ASSERT_NO_FATAL_FAILURE(EndServingTool(tool));
}

INSTANTIATE_TEST_SUITE_P(
    Options, ToolAnswers,
    testing::Values(
        AnswerCase{"NoReply", {}, {}, "hi", 0, ""},
        AnswerCase{"Reply", {"--reply", "pong"}, {}, "ping", 0, "pong\n"},
        // Beyond every ANSI code page, and a surrogate pair on the wire.
        AnswerCase{"EchoOfAnEmoji",
                   {"--echo"},
                   {},
                   "gr\xC3\xBC\xC3\x9F"
                   "e \xF0\x9F\x98\x80",
                   0,
                   "gr\xC3\xBC\xC3\x9F"
                   "e \xF0\x9F\x98\x80\n"},
        AnswerCase{
            "Json", {"--reply", "a\"b"}, {"--json"}, "x", 0, "{\"reply\":\"a\\\"b\",\"size\":3}\n"},
        AnswerCase{"JsonWithoutReply", {}, {"--json"}, "x", 0, "{\"reply\":null,\"size\":0}\n"},
        AnswerCase{"SameCredential",
                   {"--credential", "Tool1.0.0.0", "--echo"},
                   {"--credential", "Tool1.0.0.0"},
                   "mine",
                   0,
                   "mine\n"},
        AnswerCase{"OtherCredential",
                   {"--credential", "Tool1.0.0.0", "--echo"},
                   {"--credential", "Tool2.0.0.0"},
                   "theirs",
                   1,
                   ""},
        AnswerCase{"CredentialOnOneSideOnly", {"--credential", "Tool1.0.0.0"}, {}, "x", 1, ""}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(ToolServe, AMessageUnderAnotherCredentialIsShownAsFailed) {
  const std::string pipe = UniquePipeName("tool-foreign");
  ChildProcess tool(ToolPath(), {"serve", "--json", "--credential", "Tool1.0.0.0", pipe});
  ASSERT_TRUE(tool.started()) << tool.start_error();
  ASSERT_TRUE(tool.WaitForLineStartingWith("{").has_value()) << tool.ErrorText();
  EXPECT_EQ(sealpipe_request(pipe.c_str(), 3, 120, "t", 1, nullptr, nullptr, nullptr),
            static_cast<uint32_t>(SEALPIPE_E_CHECK_FAILED));
  const std::optional<std::string> line = tool.WaitForLineStartingWith("{\"type\":");
  ASSERT_TRUE(line.has_value()) << tool.OutputText();
  EXPECT_EQ(*line, "{\"type\":3,\"value\":-1,\"text\":\"\",\"pid\":" +
                       std::to_string(CurrentProcessId()) + ",\"checked\":false}");
  tool.Kill();
  tool.WaitForExit();
}

}  // namespace
}  // namespace sealpipe::test::e2e

#endif  // SEALPIPE_TOOL_RELATIVE_PATH
