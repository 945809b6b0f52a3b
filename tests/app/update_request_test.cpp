// The argument half of a run, in process: what runArgument makes of hostile or odd texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update_request.h"
#include "support/files.h"
#include "support/logger.h"
#include "tests/common/log_reader.h"
#include "tests/common/temp_dir.h"

namespace {

const std::string kFailed = "Failed to parse JSON string. (1)";

// Runs one argument with a logger writing into a fresh program folder and returns the messages.
std::vector<std::string> runArgumentLogged(const std::u16string& text) {
  TempDir folder;
  ModuleDirectory = folder.file(u"");
  startLogger(u"OrxUpdater");
  runArgument(text);
  stopLogger();
  return logMessages(folder.path());
}

std::vector<std::string> settings(const std::string& domains, const std::string& path, const std::string& arg) {
  return {"domains: " + domains, "pathAndQuery: " + path, "arg: " + arg};
}

}  // namespace

TEST(RunArgument, OddAndHostileTexts) {
  struct Case {
    std::u16string text;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {u"", {kFailed}},
      {u"{}", settings("", "", "")},
      {u"{\"domains\":[true,\"\"],\"arg\":7}", settings("[]", "", "")},
      {u"{\"pathAndQuery\":\"/m\"} trailing text", settings("", "/m", "")},
      {std::u16string(1 << 20, u'['), {kFailed}},
      {u"{\"a\":" + std::u16string(1 << 20, u'['), {kFailed}},
      {u"{\"a\":" + std::u16string(1 << 20, u'{'), {kFailed}},
      {std::u16string(u"{\"arg\":\"x\0y\"}", 13), {kFailed}},
      {u"{\"arg\":\"\xD800\"}", settings("", "", "\xEF\xBF\xBD")},  // a lone surrogate is logged as U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(runArgumentLogged(c.text), c.messages);
  }
}
