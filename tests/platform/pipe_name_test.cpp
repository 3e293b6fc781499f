// Which pipe paths both backends accept, and that every entry point refuses the others alike.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/test_pipe_name.h"

namespace sealpipe::platform {
namespace {

// Two tables of labelled UTF-16 paths drive the first two tests: each path goes to the validity
// check, and the invalid ones also go to create, open and wait. The last two tests use live pipes
// instead, to show which spellings reach the same pipe and which do not.
struct NameCase {
  const char* what;
  std::u16string name;
};

// The NUL case passes its length, 12 (nine prefix units, then a, NUL, b), because construction
// from a bare pointer would stop at the NUL and leave the valid path ending in "a".
const NameCase kInvalidNames[] = {
    {"empty", u""},
    {"no prefix", u"foo"},
    {"prefix only", u"\\\\.\\pipe\\"},
    {"prefix without its last backslash", u"\\\\.\\pipe"},
    {"slash in the own name", u"\\\\.\\pipe\\a/b"},
    {"parent component first", u"\\\\.\\pipe\\..\\x"},
    {"parent component inside", u"\\\\.\\pipe\\a\\..\\b"},
    {"parent component only", u"\\\\.\\pipe\\.."},
    {"current component only", u"\\\\.\\pipe\\."},
    {"current component last", u"\\\\.\\pipe\\a\\."},
    {"NUL in the own name", std::u16string(u"\\\\.\\pipe\\a\0b", 12)},
    {"other device namespace", u"\\\\?\\pipe\\x"},
    {"another device", u"\\\\.\\pip\\x"},
    {"forward slashes", u"//./pipe/x"},
    {"remote server", u"\\\\host\\pipe\\x"},
};

// Dots are refused only when a whole component is "." or "..", so "...", ".x" and "x.." belong
// here.
const NameCase kValidNames[] = {
    {"plain", u"\\\\.\\pipe\\x"},
    {"upper-case prefix", u"\\\\.\\PIPE\\x"},
    {"mixed-case prefix", u"\\\\.\\Pipe\\x"},
    {"dots inside a component", u"\\\\.\\pipe\\a.b"},
    {"three dots", u"\\\\.\\pipe\\..."},
    {"leading dot", u"\\\\.\\pipe\\.x"},
    {"trailing dots", u"\\\\.\\pipe\\x.."},
    {"backslash inside", u"\\\\.\\pipe\\a\\b"},
    {"non-ASCII", u"\\\\.\\pipe\\caf\u00e9-\u65e5\u672c"},
};

TEST(PipeNames, ValidityFollowsTheRules) {
  for (const NameCase& c : kInvalidNames) {
    EXPECT_FALSE(IsValidPipePath(c.name)) << c.what;
  }
  for (const NameCase& c : kValidNames) {
    EXPECT_TRUE(IsValidPipePath(c.name)) << c.what;
  }
}

TEST(PipeNames, InvalidNamesAreRefusedByEveryEntryPoint) {
  for (const NameCase& c : kInvalidNames) {
    // Adds the case label to every failure below, as these expectations do not print it
    // themselves.
    SCOPED_TRACE(c.what);
    PipeHandle instance;
    EXPECT_EQ(CreatePipeInstance(c.name, &instance), kErrorInvalidName);
    EXPECT_FALSE(instance.IsValid());
    PipeHandle client;
    EXPECT_EQ(OpenPipe(c.name, &client), kErrorInvalidName);
    EXPECT_FALSE(client.IsValid());
    // The name must be refused as invalid, not reported as a wait that ran out.
    EXPECT_EQ(WaitForPipe(c.name, 10000), kErrorInvalidName);
  }
}

TEST(PipeNames, PrefixCaseDoesNotChangeThePipe) {
  const std::string unique = test::UniquePipeName("case");
  // Drops the nine-unit prefix so that the same own name can follow three different spellings of
  // it.
  const std::string own_name = unique.substr(std::string("\\\\.\\pipe\\").size());
  PipeHandle server;
  ASSERT_EQ(CreatePipeInstance(test::Ascii16("\\\\.\\PIPE\\" + own_name), &server), kErrorSuccess);
  // Waiting first: on Win32 the one instance is busy once a client has opened it.
  EXPECT_EQ(WaitForPipe(test::Ascii16("\\\\.\\Pipe\\" + own_name), 10000), kErrorSuccess);
  PipeHandle client;
  ASSERT_EQ(OpenPipe(test::Ascii16("\\\\.\\pipe\\" + own_name), &client), kErrorSuccess);
}

TEST(PipeNames, NonAsciiOwnNameServesAClient) {
  // The characters take two, three and four bytes in UTF-8, and the last is a surrogate pair in
  // UTF-16.
  const std::u16string name = test::UniquePipeName16("x") + u"-\u00e9\u65e5\U0001F600-z";
  PipeHandle server;
  ASSERT_EQ(CreatePipeInstance(name, &server), kErrorSuccess);
  PipeHandle client;
  ASSERT_EQ(OpenPipe(name, &client), kErrorSuccess);
  // A different own name of the same length is a different pipe.
  std::u16string other = name;
  // The final "z" is a single UTF-16 unit, so replacing it keeps the length and splits no pair.
  other.back() = u'y';
  PipeHandle stranger;
  EXPECT_EQ(OpenPipe(other, &stranger), kErrorFileNotFound);
}

}  // namespace
}  // namespace sealpipe::platform
