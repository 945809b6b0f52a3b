// The updater comparing a served manifest with its folder, run whole in a private network (its peer
// lookup broadcasts, which must not leave the test's own hosts).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/text.h"
#include "tests/common/namespaces.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"
#include "tests/scenario/scenario_support.h"
#include "tests/scenario/updater_run.h"

namespace {

// Serves manifest from nginx, runs the updater on a folder holding app.bin and lib/data.txt, and returns
// the log lines after the manifest's status line.
std::vector<std::string> runWithManifest(const std::string& manifest, const UpdaterFolder& updater) {
  // The manifest gets its own temporary site folder and nginx instance, both scoped to this call,
  // so each test serves only the manifest it built.
  TempDir site;
  site.write(u"manifest.json", manifest);
  NginxServer nginx;
  const uint16_t port = nginx.start(site.path());
  const std::string argument = R"({"domains":["127.0.0.1:)" + std::to_string(port) + R"("],"pathAndQuery":"/manifest.json"})";
  const UpdaterResult result = updater.run({percentEncoded(argument)});
  EXPECT_EQ(result.exitCode, 0);
  // Lines up to the first "HTTP Response Status (200 OK)" come from finding and reaching the
  // server. Slicing after it leaves each test to state only what the updater did with the
  // manifest.
  const auto status = std::find(result.logLines.begin(), result.logLines.end(), "HTTP Response Status (200 OK)");
  if (status == result.logLines.end()) {
    // ADD_FAILURE rather than an ASSERT, since gtest's fatal assertions only work in functions
    // returning void. The empty result then also fails the caller's comparison.
    ADD_FAILURE() << "no manifest served";
    return {};
  }
  return {status + 1, result.logLines.end()};
}

// The line of 64 dashes that every expected log ends with.
const std::string kEnd(64, '-');

TEST(UpdatePlanRun, InAPrivateNetwork) {
  // Runs this fixture's tests with the arguments --net and a command bringing loopback up. The
  // DISABLED_ prefix keeps gtest from running them directly on the host's network, and the filter
  // names them explicitly.
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for a private network";
  runInNamespaces("--net", "ip link set lo up", "DISABLED_PlanInPrivateNetwork.*");
}

class DISABLED_PlanInPrivateNetwork : public ::testing::Test {
protected:
  void SetUp() override {
    // 100000 bytes of 'a': the manifests below describe the same bytes when app.bin should match,
    // and the last test checks the file still holds them after a failed update.
    updater_.write(u"app.bin", std::string(100000, 'a'));
    updater_.write(u"lib/data.txt", "data");
  }
  UpdaterFolder updater_;
};

TEST_F(DISABLED_PlanInPrivateNetwork, NothingToUpdateWhenEveryFileMatches) {
  // Both entries describe exactly the files SetUp wrote, so the updater has nothing to fetch.
  const std::string manifest = R"({"files":[)" + fileEntry("app.bin", std::string(100000, 'a')) + "," +
                               fileEntry("lib/data.txt", "data") + "]}";
  EXPECT_EQ(runWithManifest(manifest, updater_), (std::vector<std::string>{"Nothing to update!", kEnd}));
}

TEST_F(DISABLED_PlanInPrivateNetwork, NoFilesArrayEndsTheRunSilently) {
  // A manifest without a "files" array produces no log line before the end marker.
  EXPECT_EQ(runWithManifest(R"({"stop":["x"]})", updater_), std::vector<std::string>{kEnd});
}

TEST_F(DISABLED_PlanInPrivateNetwork, DifferingFilesAreFetchedAndEscapingNamesAreSkipped) {
  TempDir elsewhere;
  const std::string outside = (elsewhere.path() / "outside.txt").string();
  // The second and third entries lead out of the updater's folder, one by a relative "..", the
  // other by an absolute path into an unrelated temporary folder. lib/data.txt matches, so app.bin
  // is the only file left to fetch.
  const std::string manifest = R"({"files":[)" + fileEntry("app.bin", "new content") + "," +
                               fileEntry("../outside.txt", "x") + "," + fileEntry(outside, "x") + "," +
                               fileEntry("lib/data.txt", "data") + "]}";
  const std::vector<std::string> lines = runWithManifest(manifest, updater_);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Skipped a file outside the program folder. ../outside.txt");
  EXPECT_EQ(lines[1], "Skipped a file outside the program folder. " + outside);
  // The server holds no app.bin: the download fails and ends the update.
  EXPECT_EQ(lines[2], "Created _update directory.");
  // The port differs per run, so only the start and end are compared. "11 B" is the length of "new
  // content".
  EXPECT_TRUE(lines[3].starts_with("Downloading... http://127.0.0.1:") && lines[3].ends_with("/app.bin (app.bin) (11 B)"))
      << lines[3];
  EXPECT_EQ(lines[4], "HTTP (404 NotFound) (Incorrect)");
  EXPECT_EQ(lines[5], "Failed to download. " + hexSha1("new content"));
  EXPECT_EQ(lines[6], "Received 0 B from peers and 0 B from servers.");
  EXPECT_EQ(lines[7], kEnd);
  // The failed download leaves the installed app.bin as it was.
  EXPECT_EQ(readFile(updater_.path() / "app.bin"), std::string(100000, 'a'));
}

}  // namespace
