// The updater started as a scheduler starts it: exit code, files created, and the log it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/scenario/updater_run.h"

namespace {

// Each log opens with a line of 64 '=' and closes with a line of 64 '-'.
const std::string kOpening(64, '=');
const std::string kClosing(64, '-');

// The messages between the banner and the closing line.
std::vector<std::string> runMessages(const UpdaterResult& result) {
  // With fewer than three lines the check fails and an empty list is returned, so the indexing
  // below never reads past the end.
  EXPECT_GE(result.logLines.size(), 3u);
  if (result.logLines.size() < 3) return {};
  EXPECT_EQ(result.logLines[0], kOpening);
  EXPECT_EQ(result.logLines[1], "OrxUpdater 1 x64 Release");
  EXPECT_EQ(result.logLines.back(), kClosing);
  // Drops the two banner lines at the front and the closing line at the back.
  return {result.logLines.begin() + 2, result.logLines.end() - 1};
}

// For example, settingsLines("", "/m", "x y") gives "domains: ", "pathAndQuery: /m" and "arg: x
// y", in the order the run logs them.
std::vector<std::string> settingsLines(const std::string& domains, const std::string& path, const std::string& arg) {
  return {"domains: " + domains, "pathAndQuery: " + path, "arg: " + arg};
}

}  // namespace

TEST(Entry, WithoutArgumentExitsAtOnceAndCreatesNothing) {
  UpdaterFolder folder;
  const UpdaterResult result = folder.run({});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.console.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "_logs"));
}

TEST(Entry, ArgumentIsDecodedAndItsSettingsLogged) {
  struct Case {
    std::string argument;
    std::vector<std::string> messages;
  };
  // The expectations show four things: domains given as a plain string log as empty, a non-string
  // domain entry is dropped while the single string one is logged in brackets, a raw plus in arg
  // reads as a space while the percent-encoded plus stays, and a malformed escape after the object
  // still lets its settings through.
  const std::vector<Case> cases = {
      {"%7B%22domains%22%3A%5B%5D%7D", settingsLines("", "", "")},
      {R"({"domains":"a","pathAndQuery":"/m","arg":"x+y"})", settingsLines("", "/m", "x y")},
      {percentEncoded(R"({"domains":[1,"only"],'arg':'café +'})"), settingsLines("[only]", "", "café +")},
      {R"({"arg":"unterminated)", {"Failed to parse JSON string. (1)"}},
      {"[1,2]", {"Failed to parse JSON string. (1)"}},
      {"%7B%22arg%22%3A%22x%22%7D%4", settingsLines("", "", "x")},
      {"%7B%22arg%22%3A%22x%22%7D%zz%7D", settingsLines("", "", "x")},
  };
  UpdaterFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // One folder serves all cases, so the previous case's log folder is removed before each run.
    std::filesystem::remove_all(folder.path() / "_logs");
    const UpdaterResult result = folder.run({c.argument});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(runMessages(result), c.messages);
  }
}

TEST(Entry, OnlyTheFirstArgumentIsUsed) {
  UpdaterFolder folder;
  const UpdaterResult result = folder.run({R"({"arg":"first"})", R"({"arg":"second"})"});
  EXPECT_EQ(runMessages(result), settingsLines("", "", "first"));
}

TEST(Entry, ConsoleEchoesTheLog) {
  UpdaterFolder folder;
  const UpdaterResult result = folder.run({"{}"});
  // The console copy is expected to end its lines with CRLF.
  EXPECT_NE(result.console.find("OrxUpdater 1 x64 Release\r\n"), std::string::npos);
  EXPECT_NE(result.console.find(kClosing), std::string::npos);
}

TEST(Entry, HostileArgumentsFailCleanly) {
  const std::string failed = "Failed to parse JSON string. (1)";
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string argument;
    std::vector<std::string> messages;
  };
  // Every hostile input must still exit with code 0, and the three-byte sequence inside the arg
  // string is expected to come back as three replacement characters, one per byte.
  const std::vector<Case> cases = {
      {"%FF%FE%7B%7D", {failed}},  // invalid UTF-8 before the object
      {"%7B%22arg%22%3A%22%ED%A0%80%22%7D", settingsLines("", "", replacement + replacement + replacement)},
      {"%7B%22a%22%3A%00%7D", {failed}},  // a NUL in the middle ends the text
      {"{\"a\":" + std::string(100000, '['), {failed}},  // as deep as one command-line argument allows
      {std::string(100000, '{'), {failed}},
      {"%", {failed}},
      {"\xC3", {failed}},
  };
  UpdaterFolder folder;
  for (const Case& c : cases) {
    // Only the first 40 characters go into the trace, since two of the arguments are 100000
    // characters long.
    SCOPED_TRACE(c.argument.substr(0, 40));
    std::filesystem::remove_all(folder.path() / "_logs");
    const UpdaterResult result = folder.run({c.argument});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(runMessages(result), c.messages);
  }
}
