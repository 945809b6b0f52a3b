// Where each planned file is asked for: the share form for peers and share servers, the URL prefix with
// percent-encoded path components otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/download.h"
#include "app/update_plan.h"
#include "support/files.h"
#include "support/text.h"

namespace {

struct UrlCase {
  const char* name;
  std::u16string urlPrefix;
  std::u16string path;  // "/" separated; the plan holds it in native form
  bool fromPeer;
  bool fromHttpShare;
  std::u16string url;
};

class DownloadUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(DownloadUrl, NamesTheFileAtTheSource) {
  const UrlCase& test = GetParam();
  std::u16string path = test.path;
  std::replace(path.begin(), path.end(), u'/', kPathSeparator);
  const wHttpShare::FileInfo expected{fromHex(u"A9993E364706816ABA3E25717850C26C9CD0D89D"), path, 1234};
  const std::u16string digestText = toHex(expected.hash);
  const std::u16string stagedPath;
  FailedPeers failedPeers;
  const DownloadJob job{.stagedPath = stagedPath,
                        .digestText = digestText,
                        .expected = expected,
                        .urlPrefix = test.urlPrefix,
                        .failedPeers = failedPeers};
  FromHttpShare = test.fromHttpShare;
  const std::u16string source = test.fromPeer ? u"10.0.0.2:1011" : u"updates.example:8080";
  EXPECT_EQ(toUtf8(downloadUrl(job, source, test.fromPeer)), toUtf8(test.url));
  FromHttpShare = false;
}

const std::u16string kGetFile = u"/GetFile?hash=A9993E364706816ABA3E25717850C26C9CD0D89D&size=1234";

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadUrl,
    ::testing::Values(
        UrlCase{"PeerGetsTheShareForm", u"/files", u"bin/my app.dll", true, false, u"http://10.0.0.2:1011" + kGetFile},
        UrlCase{"ShareServerGetsTheShareForm", u"/files", u"bin/my app.dll", false, true,
                u"http://updates.example:8080" + kGetFile},
        UrlCase{"PrefixAndEncodedComponents", u"/files", u"bin/my app.dll", false, false,
                u"http://updates.example:8080/files/bin/my%20app.dll"},
        UrlCase{"PrefixEndingInSlash", u"/files/", u"bin/app.dll", false, false,
                u"http://updates.example:8080/files/bin/app.dll"},
        UrlCase{"RootPrefix", u"/", u"app.dll", false, false, u"http://updates.example:8080/app.dll"},
        UrlCase{"PrefixWithoutLeadingSlash", u"files", u"app.dll", false, false,
                u"http://updates.example:8080/files/app.dll"},
        UrlCase{"EmptyComponentGivesOneSlash", u"/files", u"bin//app.dll", false, false,
                u"http://updates.example:8080/files/bin/app.dll"},
        UrlCase{"NonAsciiAndReservedCharacters", u"/", u"donn\u00E9es/a+b&c?d#e.txt", false, false,
                u"http://updates.example:8080/donn%C3%A9es/a%2Bb%26c%3Fd%23e.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
