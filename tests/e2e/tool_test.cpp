// The sealpipe command-line tool, run as a user runs it: a separate process talking to servers
// and clients in other processes.
#include <gtest/gtest.h>

#if defined(SEALPIPE_TOOL_RELATIVE_PATH)

#include <climits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/peer.h"
#include "sealpipe.h"
#include "support/child_process.h"
#include "support/test_pipe_name.h"

namespace sealpipe::test::e2e {
namespace {

struct ToolRun {
  std::optional<int> exit_code;
  std::string output;
  std::string errors;
};

ToolRun RunTool(const std::vector<std::string>& arguments) {
  ChildProcess tool(BesideOwnExecutable(SEALPIPE_TOOL_RELATIVE_PATH), arguments);
  ToolRun run;
  if (!tool.started()) {
    run.errors = tool.start_error();
    return run;
  }
  run.exit_code = tool.WaitForExit();
  run.output = tool.OutputText();
  run.errors = tool.ErrorText();
  return run;
}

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
        UsageCase{"DemoWithArguments", {"demo", "now"}, "takes no arguments"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

class ToolHelp : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ToolHelp, PrintsUsageAndSucceeds) {
  const ToolRun run = RunTool(GetParam());
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.output.rfind("Usage: sealpipe", 0), 0u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolHelp,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"help"},
                                         std::vector<std::string>{"serve", "--help"},
                                         std::vector<std::string>{"send", "-h"},
                                         std::vector<std::string>{"menu", "--help"},
                                         std::vector<std::string>{"demo", "--help"}));

TEST(ToolSend, ValueSpellingsArriveAsTheirBits) {
  const std::string pipe = UniquePipeName("tool-values");
  ServerPeer server(pipe);
  ASSERT_TRUE(server.ready()) << server.failure();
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
  ASSERT_EQ(messages.size(), spellings.size()) << server.failure();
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

TEST(ToolSendAndMenu, FailWhenThePipeCannotBeOpened) {
  const std::string pipe = UniquePipeName("tool-nobody");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"send", pipe, "7", "1", "t"},
        std::vector<std::string>{"menu", "--pipe", pipe, "1", "t"}}) {
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.exit_code, 1) << arguments[0];
    EXPECT_NE(run.errors.find("Could not open pipe. GLE=2"), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "");
  }
}

TEST(ToolMenu, SendsAContextMenuCommand) {
  const std::string pipe = UniquePipeName("tool-menu");
  ServerPeer server(pipe);
  ASSERT_TRUE(server.ready()) << server.failure();

  const ToolRun run = RunTool({"menu", "--pipe", pipe, "4294967295", "menu text"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  const std::vector<DeliveredMessage> messages = server.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << server.failure();
  EXPECT_EQ(messages[0].type, 6);
  EXPECT_EQ(messages[0].value, -1);
  EXPECT_EQ(messages[0].text, "menu text");
}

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
  EXPECT_EQ(lines[0], "received type=7 value=42 text=\"say \\\"hi\\\"\\\\\\x09there\"");
  EXPECT_EQ(lines[1], "received type=6 value=3 text=\"\"");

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
}
#endif

TEST(ToolDemo, AllThreeMessagesArrive) {
  const ToolRun run = RunTool({"demo"});
  EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("demo passed: all 3 messages arrived"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace sealpipe::test::e2e

#endif  // SEALPIPE_TOOL_RELATIVE_PATH
