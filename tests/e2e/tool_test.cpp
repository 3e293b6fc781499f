// The sealpipe command-line tool, run as a user runs it: a separate process talking to servers
// and clients in other processes. Its server has tests of its own (tool_serve_test.cpp).
#include <gtest/gtest.h>

#if defined(SEALPIPE_TOOL_RELATIVE_PATH)

#include <chrono>
#include <climits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#endif

#include "codec/message_limits.h"
#include "e2e/peer.h"
#include "e2e/tool_support.h"
#include "platform/platform.h"
#include "sealpipe.h"
#include "support/child_process.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test::e2e {
namespace {

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string complaint;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class ToolUsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(ToolUsageErrors, ExitWithStatus2AndSayWhy) {
  const ToolRun run = RunTool(GetParam().arguments);
  EXPECT_EQ(run.exit_code, 2) << run.errors;
  EXPECT_NE(run.errors.find(GetParam().complaint), std::string::npos) << run.errors;
  EXPECT_EQ(run.output, "");
}

const std::string kSomePipe = "\\\\.\\pipe\\sealpipe-e2e-never-served";

INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolUsageErrors,
    testing::Values(
        UsageCase{"NoCommand", {}, "no command given"},
        UsageCase{"UnknownCommand", {"frobnicate"}, "unknown command"},
        UsageCase{"SendWithoutArguments", {"send"}, "expected PIPE TYPE VALUE TEXT"},
        UsageCase{"SendWithTooManyArguments",
                  {"send", kSomePipe, "7", "1", "a", "b"},
                  "expected PIPE TYPE VALUE TEXT"},
        UsageCase{"TypeAbove255", {"send", kSomePipe, "256", "1", "t"}, "TYPE must be"},
        UsageCase{"NegativeType", {"send", kSomePipe, "-1", "1", "t"}, "TYPE must be"},
        UsageCase{
            "ValueWithTrailingGarbage", {"send", kSomePipe, "7", "12x", "t"}, "VALUE must be"},
        UsageCase{"ValueAbove32Bits", {"send", kSomePipe, "7", "4294967296", "t"}, "VALUE must be"},
        UsageCase{
            "ValueBelowInt32Min", {"send", kSomePipe, "7", "-2147483649", "t"}, "VALUE must be"},
        UsageCase{"EmptyValue", {"send", kSomePipe, "7", "", "t"}, "VALUE must be"},
        UsageCase{"ValueWithLeadingSpace", {"send", kSomePipe, "7", " 1", "t"}, "VALUE must be"},
        UsageCase{"ValueWithPlusSign", {"send", kSomePipe, "7", "+1", "t"}, "VALUE must be"},
        UsageCase{"CommandNotANumber", {"menu", "open", "t"}, "COMMAND must be"},
        UsageCase{"PipeOptionWithoutPath", {"menu", "--pipe"}, "--pipe needs a pipe path"},
        UsageCase{"UnknownOption", {"menu", "--colour", "1", "t"}, "unknown option --colour"},
        UsageCase{"ServeWithTwoPipes", {"serve", kSomePipe, kSomePipe}, "too many arguments"},
        UsageCase{"DemoWithArguments", {"demo", "now"}, "takes no arguments"},
        UsageCase{"TimeoutZero", {"send", "--timeout", "0", kSomePipe, "7", "1", "t"}, "--timeout"},
        UsageCase{"TimeoutNotANumber",
                  {"send", "--timeout=soon", kSomePipe, "7", "1", "t"},
                  "--timeout must be"},
        UsageCase{"TimeoutAbove32Bits",
                  {"menu", "--timeout", "4294967296", "1", "t"},
                  "--timeout must be"},
        UsageCase{"TimeoutWithoutValue", {"menu", "1", "t", "--timeout"}, "--timeout needs"},
        UsageCase{"TimeoutOnServe", {"serve", "--timeout", "5"}, "unknown option --timeout"},
        UsageCase{"JsonOnMenu", {"menu", "--json", "1", "t"}, "unknown option --json"},
        UsageCase{"ReplyOnSend",
                  {"send", "--reply", "r", kSomePipe, "7", "1", "t"},
                  "unknown option --reply"},
        UsageCase{"ReplyAndEcho", {"serve", "--reply", "r", "--echo"}, "exclude each other"},
        UsageCase{
            "ShortUnknownOption", {"send", "-x", kSomePipe, "7", "1", "t"}, "unknown option -x"},
        UsageCase{"UnknownToolOption", {"-q"}, "unknown option -q"},
        UsageCase{"CredentialWithoutText", {"serve", "--credential"}, "--credential needs"},
        UsageCase{"HelpForAnUnknownCommand", {"help", "frobnicate"}, "unknown command"},
        UsageCase{"FlagWithValue", {"serve", "--verbose=yes"}, "takes no value"},
        UsageCase{"VersionWithArguments", {"--version", "now"}, "takes no arguments"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

class ToolHelp : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ToolHelp, PrintsUsageAndSucceeds) {
  const ToolRun run = RunTool(GetParam());
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.output.rfind("Usage: sealpipe", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("Exit status"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("usage error"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolHelp,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"help"},
                                         std::vector<std::string>{"help", "serve"},
                                         std::vector<std::string>{"help", "send"},
                                         std::vector<std::string>{"serve", "--help"},
                                         std::vector<std::string>{"send", "-h"},
                                         std::vector<std::string>{"menu", "--help"},
                                         std::vector<std::string>{"demo", "--help"}));

// A pipe path the tool or the library cannot use is the caller's mistake, whatever the command,
// and it is found before anything is sent: a server on the path's intended name gets nothing.
struct MalformedPipe {
  const char* name;
  std::string pipe;
};

void PrintTo(const MalformedPipe& c, std::ostream* out) { *out << c.name; }

class ToolMalformedPipe : public testing::TestWithParam<MalformedPipe> {};

TEST_P(ToolMalformedPipe, IsAUsageErrorForEveryCommand) {
  const std::string& pipe = GetParam().pipe;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"send", pipe, "7", "1", "t"},
        std::vector<std::string>{"menu", "--pipe", pipe, "1", "t"},
        std::vector<std::string>{"serve", pipe}}) {
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.exit_code, 2) << arguments[0] << ": " << run.output << run.errors;
    EXPECT_NE(run.errors.find("sealpipe " + arguments[0] + ": "), std::string::npos) << run.errors;
    EXPECT_EQ(run.output.find("listening"), std::string::npos) << run.output;
  }
}

std::vector<MalformedPipe> MalformedPipes() {
  std::vector<MalformedPipe> pipes = {
      {"Empty", ""},
      {"BareName", "sealpipe-e2e"},
      {"NoName", "\\\\.\\pipe\\"},
      {"Slash", "\\\\.\\pipe\\a/b"},
      {"SlashesOnly", "//./pipe/x"},
      {"WrongFolder", "\\\\.\\pipes\\x"},
      {"WrongPrefix", "\\\\?\\pipe\\x"},
      // Well formed, but refused by the library (123).
      {"DotDot", "\\\\.\\pipe\\a\\..\\b"},
  };
#if !defined(_WIN32)
  // Longer than a socket path can be; Windows takes such a name.
  pipes.push_back({"TooLong", "\\\\.\\pipe\\" + std::string(300, 'n')});
#endif
  return pipes;
}

INSTANTIATE_TEST_SUITE_P(Names, ToolMalformedPipe, testing::ValuesIn(MalformedPipes()),
                         [](const testing::TestParamInfo<MalformedPipe>& info) {
                           return std::string(info.param.name);
                         });

TEST(ToolMalformedPipeName, NothingIsSentToTheServedName) {
  const std::string pipe = UniquePipeName("tool-malformed");
  RecordingServer server(pipe);
  ASSERT_EQ(server.error(), 0u);
  // The same name with one forbidden character more: the library would reach the same server
  // if the tool passed such a name on after cutting it.
  const ToolRun run = RunTool({"send", pipe + "/x", "7", "1", "t"});
  EXPECT_EQ(run.exit_code, 2) << run.errors;
  ASSERT_EQ(RunTool({"send", pipe, "7", "2", "after"}).exit_code, 0);
  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], Message(7, 2, "after"));
}

TEST(ToolVersion, PrintsTheLibrarysVersion) {
  for (const char* spelling : {"--version", "-V"}) {
    const ToolRun run = RunTool({spelling});
    EXPECT_EQ(run.exit_code, 0) << spelling << ": " << run.errors;
    EXPECT_EQ(run.output, std::string("sealpipe ") + sealpipe_version() + "\n") << spelling;
  }
  EXPECT_EQ(std::string(sealpipe_version()), std::to_string(SEALPIPE_VERSION_MAJOR) + "." +
                                                 std::to_string(SEALPIPE_VERSION_MINOR) + "." +
                                                 std::to_string(SEALPIPE_VERSION_PATCH));
}

// Against a server of sealpipe's own, whose answer is what a send's success rests on everywhere
// (a compatible server's close proves delivery only on Linux).
TEST(ToolSend, ValueSpellingsArriveAsTheirBits) {
  const std::string pipe = UniquePipeName("tool-values");
  RecordingServer server(pipe);
  ASSERT_EQ(server.error(), 0u);
  const std::vector<std::pair<std::string, int32_t>> spellings = {{"0", 0},
                                                                  {"42", 42},
                                                                  {"4294967295", -1},
                                                                  {"-1", -1},
                                                                  {"2147483648", INT32_MIN},
                                                                  {"-2147483648", INT32_MIN},
                                                                  {"0042", 42}};

  for (const auto& [spelling, value] : spellings) {
    const ToolRun run = RunTool({"send", pipe, "7", spelling, "v" + spelling});
    EXPECT_EQ(run.exit_code, 0) << spelling << ": " << run.errors;
    EXPECT_EQ(run.output, "") << "a sealpipe server sends no reply";
  }
  // Each send returns only after the server handled it, so they arrive in order.
  const std::vector<DeliveredMessage> messages = server.WaitForMessages(spellings.size());
  ASSERT_EQ(messages.size(), spellings.size());
  for (size_t i = 0; i < spellings.size(); ++i) {
    EXPECT_EQ(messages[i].type, 7);
    EXPECT_EQ(messages[i].value, spellings[i].second) << spellings[i].first;
    EXPECT_EQ(messages[i].text, "v" + spellings[i].first);
  }
}

TEST(ToolSend, PrintsTheReplyText) {
  const std::string pipe = UniquePipeName("tool-reply");
  ReplyPeer server(pipe, false, 7, 1, u"pong");
  ASSERT_TRUE(server.ready()) << server.failure();

  const ToolRun run = RunTool({"send", pipe, "9", "5", "ping"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.output, "pong\n");
  const std::optional<ObservedRequest> request = server.WaitForRequest();
  ASSERT_TRUE(request.has_value()) << server.failure();
  EXPECT_EQ(request->type, 9);
  EXPECT_EQ(request->value, 5);
  EXPECT_EQ(request->text, "ping");
}

TEST(ToolSendAndMenu, FailWhenNoServerServesThePipe) {
  const std::string pipe = UniquePipeName("tool-nobody");
  EXPECT_STREQ(sealpipe_error_text(2), "no server serves this pipe name");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"send", pipe, "7", "1", "t"},
        std::vector<std::string>{"menu", "--pipe", pipe, "1", "t"}}) {
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.exit_code, 1) << arguments[0];
    EXPECT_NE(run.errors.find(ErrorLine(pipe, 2)), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "");
  }
}

// A pipe instance nobody ever connects to or reads from: the client's open and write may well
// succeed, and only the time-out ends its wait. The tool must end within its --timeout, well
// before its default of 10 s.
TEST(ToolSendAndMenu, GiveUpWithinTheirTimeoutWhenTheServerNeverReads) {
  const std::string pipe = UniquePipeName("tool-deaf");
  platform::PipeHandle instance;
  ASSERT_EQ(platform::CreatePipeInstance(Ascii16(pipe), &instance, true), 0u);
  constexpr std::chrono::milliseconds kWellBeforeTheDefault{8000};
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"send", "--timeout", "1000", pipe, "7", "1", "t"},
        std::vector<std::string>{"menu", "--timeout=1000", "--pipe", pipe, "1", "t"}}) {
    const ToolRun run = RunTool(arguments, "", kWellBeforeTheDefault);
    ASSERT_TRUE(run.exit_code.has_value()) << arguments[0] << " is still waiting";
    EXPECT_EQ(run.exit_code, 1) << arguments[0] << ": " << run.errors;
    EXPECT_NE(run.errors.find(ErrorLine(pipe, 1460)), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "");
  }
}

struct StdinCase {
  const char* name;
  std::vector<std::string> arguments;  // the pipe goes after them
  std::vector<std::string> tail;
  uint8_t type;
  int32_t value;
};

void PrintTo(const StdinCase& c, std::ostream* out) { *out << c.name; }

class ToolTextFromStandardInput : public testing::TestWithParam<StdinCase> {};

// Every byte of standard input arrives: NULs, CR LF pairs (which a text-mode read on Windows
// would shorten), a Ctrl-Z byte (which it would take as the end) and a text larger than one read.
TEST_P(ToolTextFromStandardInput, ArrivesWhole) {
  const StdinCase& c = GetParam();
  const std::string pipe = UniquePipeName("tool-stdin");
  RecordingServer server(pipe);
  ASSERT_EQ(server.error(), 0u);
  std::string text("line one\r\nline\0two\n\x1a tail\0", 26);
  text += std::string(5000, 'x') + "\r\n";
  const InputFile input(text);
  std::vector<std::string> arguments = c.arguments;
  arguments.push_back(pipe);
  arguments.insert(arguments.end(), c.tail.begin(), c.tail.end());

  const ToolRun run = RunTool(arguments, input.path());
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], Message(c.type, c.value, text));
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolTextFromStandardInput,
                         testing::Values(StdinCase{"Send", {"send"}, {"7", "11", "-"}, 7, 11},
                                         StdinCase{"Menu", {"menu", "--pipe"}, {"12", "-"}, 6, 12}),
                         [](const testing::TestParamInfo<StdinCase>& info) {
                           return std::string(info.param.name);
                         });

#if !defined(_WIN32)
// Standard input that counts what the tool takes: a FIFO whose writer offers `offered` bytes and
// stops when the reader has gone. What it managed to write is what the tool read, plus at most
// what the FIFO holds unread.
class CountingInput {
 public:
  explicit CountingInput(size_t offered)
      : path_(std::filesystem::temp_directory_path() /
              ("sealpipe-tool-fifo-" + UniquePipeName("in").substr(9))) {
    signal(SIGPIPE, SIG_IGN);
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    writer_ = std::thread([this, offered] { Write(offered); });
  }
  ~CountingInput() {
    if (writer_.joinable()) writer_.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string path() const { return path_.string(); }
  // Once the reader has ended: the bytes written, and what the FIFO could hold unread.
  size_t Written() {
    if (writer_.joinable()) writer_.join();
    return written_;
  }
  size_t capacity() const { return capacity_; }

 private:
  void Write(size_t offered) {
    // Opening without a reader fails at once; the tool opens its end when it starts.
    int fifo = -1;
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while ((fifo = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fifo < 0) return;
    fcntl(fifo, F_SETFL, 0);
    const long pipe_size = fcntl(fifo, F_GETPIPE_SZ);
    capacity_ = pipe_size > 0 ? static_cast<size_t>(pipe_size) : 0;
    const std::string chunk(64 * 1024, 'x');
    while (written_ < offered) {
      const size_t step = std::min(chunk.size(), offered - written_);
      const ssize_t count = write(fifo, chunk.data(), step);
      if (count <= 0) break;  // EPIPE: the tool has gone
      written_ += static_cast<size_t>(count);
    }
    close(fifo);
  }

  std::filesystem::path path_;
  std::thread writer_;
  size_t written_ = 0;
  size_t capacity_ = 0;
};

// Standard input longer than any text a message can carry: the tool refuses it as the library
// would (error 87) after reading one byte past the longest text, however much more there is, and
// sends nothing.
TEST_P(ToolTextFromStandardInput, LongerThanAnyMessageIsRefusedUnreadPastTheLimit) {
  const StdinCase& c = GetParam();
  const std::string pipe = UniquePipeName("tool-stdin-long");
  RecordingServer server(pipe);
  ASSERT_EQ(server.error(), 0u);
  constexpr size_t kOffered = kMaxAnsiTextBytes + 1 + 16 * 1024 * 1024;
  CountingInput input(kOffered);
  std::vector<std::string> arguments = c.arguments;
  arguments.push_back(pipe);
  arguments.insert(arguments.end(), c.tail.begin(), c.tail.end());

  const ToolRun run = RunTool(arguments, input.path());
  EXPECT_EQ(run.exit_code, 1) << run.errors;
  EXPECT_EQ(run.errors, ErrorLine(pipe, 87));
  const size_t written = input.Written();
  EXPECT_GE(written, kMaxAnsiTextBytes + 1);
  EXPECT_LE(written, kMaxAnsiTextBytes + 1 + input.capacity());
  EXPECT_TRUE(server.WaitForMessages(0).empty());
}
#endif

TEST(ToolMenu, SendsAContextMenuCommand) {
  const std::string pipe = UniquePipeName("tool-menu");
  RecordingServer server(pipe);
  ASSERT_EQ(server.error(), 0u);

  const ToolRun run = RunTool({"menu", "--pipe", pipe, "4294967295", "menu text"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 6);
  EXPECT_EQ(messages[0].value, -1);
  EXPECT_EQ(messages[0].text, "menu text");
}

TEST(ToolDemo, AllThreeMessagesArrive) {
  const ToolRun run = RunTool({"demo"});
  EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("demo passed: all 3 messages arrived"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace sealpipe::test::e2e

#endif  // SEALPIPE_TOOL_RELATIVE_PATH
