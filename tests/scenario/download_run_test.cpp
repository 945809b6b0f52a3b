// The download phase of whole updater runs: from nginx under "urlPrefix", from OrxShare as update
// server, and from OrxShare peers on test hosts of a namespace LAN beside a peer of ours that serves
// wrong bytes. Every run broadcasts its lookup, so each runs in a network of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "share/datagram.h"
#include "support/text.h"
#include "tests/common/loopback.h"
#include "tests/common/namespaces.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"
#include "tests/scenario/scenario_support.h"
#include "tests/scenario/updater_run.h"

namespace fs = std::filesystem;

namespace {

// The closing log line of every run; each expected run of lines below ends with it.
const std::string kEnd(64, '-');
// "données/é.txt" in UTF-8, as the manifest and the log write it.
const std::string kAccentedName = "donn\xC3\xA9" "es/\xC3\xA9" ".txt";

// nginx serving a site, with an access log of its own.
class UpdateServer {
public:
  // nginx writes its access log into a folder of this object's own, so takeRequests sees only this
  // server's requests.
  explicit UpdateServer(const fs::path& site) {
    nginx_.start(site, "access_log " + (logs_.path() / "access.log").string() + ";");
  }
  std::string domain() const { return "127.0.0.1:" + std::to_string(nginx_.port()); }
  // The request targets logged since the last call, in order.
  std::vector<std::string> takeRequests() {
    // seen_ counts every log line already read, not just GET lines, so the next call starts right
    // after this one.
    std::vector<std::string> targets;
    std::istringstream lines(readFile(logs_.path() / "access.log"));
    size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
      if (index < seen_) continue;
      // For a line holding "GET /files/app.bin HTTP/1.1", start + 5 skips the quote, the method
      // and the space, and the target taken is /files/app.bin. A line with no GET gives npos, and
      // find from npos stays npos, so that line is skipped.
      const size_t start = line.find("\"GET ");
      const size_t end = line.find(" HTTP/", start);
      if (start != std::string::npos && end != std::string::npos) targets.push_back(line.substr(start + 5, end - start - 5));
    }
    seen_ = index;
    return targets;
  }

private:
  TempDir logs_;
  NginxServer nginx_;
  size_t seen_ = 0;
};

// The updater's single argument: percent-encoded JSON naming one domain and the manifest's path.
std::string argumentFor(const std::string& domain, const std::string& pathAndQuery) {
  return percentEncoded(R"({"domains":[")" + domain + R"("],"pathAndQuery":")" + pathAndQuery + R"("})");
}

// The log lines of the last run (the log of a day holds every run of it) after the manifest's status line.
std::vector<std::string> afterManifest(const UpdaterResult& result) {
  // Searched from the end, so the last run's status line is found when earlier runs of the same
  // day share the log.
  const auto status = std::find(result.logLines.rbegin(), result.logLines.rend(), "HTTP Response Status (200 OK)");
  if (status == result.logLines.rend()) {
    ADD_FAILURE() << "no manifest served";
    return {};
  }
  // status.base() points just past the matched line in forward order, so the result starts with
  // the line after the status line.
  return {status.base(), result.logLines.end()};
}

std::string downloading(const std::string& url, const std::string& name, std::string_view content) {
  return "Downloading... " + url + " (" + name + ") (" + std::to_string(content.size()) + " B)";
}

// The line that ends the download phase: the body bytes each kind of source sent.
std::string received(size_t fromPeers, size_t fromServers) {
  return "Received " + std::to_string(fromPeers) + " B from peers and " + std::to_string(fromServers) +
         " B from servers.";
}

// The full path of an installed file as the updater logs it.
std::string installed(const UpdaterFolder& updater, const std::string& name) {
  // u8path reads the name as UTF-8, so kAccentedName becomes the same path the updater wrote.
  return (updater.path() / fs::u8path(name)).string();
}

// Staged files are named by the hex SHA-1 of their content, inside the updater's _update folder.
fs::path staged(const UpdaterFolder& updater, std::string_view content) {
  return updater.path() / "_update" / hexSha1(content);
}

// The files are fetched in a random order: each run of "Downloading..." lines sorted, the rest as logged.
std::vector<std::string> downloadsSorted(std::vector<std::string> lines) {
  // Only consecutive "Downloading..." lines are sorted, each run by itself: [A, D2, D1, B] becomes
  // [A, D1, D2, B]. When no run is left, both finds return end, the sort is empty and the loop
  // stops.
  const auto isDownload = [](const std::string& line) { return line.starts_with("Downloading... "); };
  for (auto run = lines.begin(); run != lines.end();) {
    run = std::find_if(run, lines.end(), isDownload);
    const auto end = std::find_if_not(run, lines.end(), isDownload);
    std::sort(run, end);
    run = end;
  }
  return lines;
}

// Request targets after the first (the manifest), sorted.
std::vector<std::string> sortedAfterFirst(std::vector<std::string> targets) {
  // The manifest is always asked for first; the file requests after it come in random order.
  if (!targets.empty()) std::sort(targets.begin() + 1, targets.end());
  return targets;
}

// A non-empty head must end in a comma, since "files" follows it directly: manifestOf("", {x, y})
// gives {"files":[x,y]}.
std::string manifestOf(const std::string& head, const std::vector<std::string>& entries) {
  std::string manifest = "{" + head + R"("files":[)";
  for (size_t i = 0; i < entries.size(); ++i) manifest += (i ? "," : "") + entries[i];
  return manifest + "]}";
}

// --- One host in a private network: nginx and OrxShare as update servers.

TEST(DownloadRun, InAPrivateNetwork) {
  // The DISABLED_DownloadInPrivateNetwork tests are run only through this test, each in a network
  // of its own with loopback brought up.
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for a private network";
  runInNamespaces("--net", "ip link set lo up", "DISABLED_DownloadInPrivateNetwork.*");
}

// A fresh site folder and updater folder for each test.
class DISABLED_DownloadInPrivateNetwork : public ::testing::Test {
protected:
  TempDir site_;
  UpdaterFolder updater_;
};

// One file whose name holds a space, one with accented letters, and app.bin, whose installed
// content differs from the release.
TEST_F(DISABLED_DownloadInPrivateNetwork, InstallsFilesFromUnderTheUrlPrefixAndFetchesNothingTwice) {
  const std::string app(200000, 'b'), spaced = "spaced", accented = "accented";
  site_.write(u"files/app.bin", app);
  site_.write(u"files/lib/my file.txt", spaced);
  site_.write(u"files/donn\u00E9es/\u00E9.txt", accented);
  site_.write(u"manifest.json", manifestOf(R"("urlPrefix":"/files/",)",
                                           {fileEntry("app.bin", app), fileEntry("lib/my file.txt", spaced),
                                            fileEntry(kAccentedName, accented)}));
  updater_.write(u"app.bin", "installed");
  UpdateServer server(site_.path());
  const std::string base = "http://" + server.domain() + "/files/";

  // The URLs show the encoding: the space becomes %20 and each UTF-8 byte of é becomes %C3%A9,
  // while the log names keep the raw text.
  const UpdaterResult first = updater_.run({argumentFor(server.domain(), "/manifest.json")});
  EXPECT_EQ(downloadsSorted(afterManifest(first)),
            (std::vector<std::string>{"Created _update directory.", downloading(base + "app.bin", "app.bin", app),
                                      downloading(base + "donn%C3%A9es/%C3%A9.txt", kAccentedName, accented),
                                      downloading(base + "lib/my%20file.txt", "lib/my file.txt", spaced),
                                      received(0, app.size() + spaced.size() + accented.size()),
                                      "Replaced. " + installed(updater_, "app.bin"),
                                      "Replaced. " + installed(updater_, "lib/my file.txt"),
                                      "Replaced. " + installed(updater_, kAccentedName), kEnd}));
  // Compared with == so that a failure does not print 200000 bytes.
  EXPECT_TRUE(readFile(updater_.path() / "app.bin") == app);
  EXPECT_EQ(readFile(updater_.path() / "lib" / "my file.txt"), spaced);
  EXPECT_EQ(readFile(updater_.path() / fs::u8path(kAccentedName)), accented);
  EXPECT_FALSE(fs::exists(updater_.path() / "_update"));
  // The staging folder is gone after the update, and each file was asked of the server exactly
  // once.
  EXPECT_EQ(sortedAfterFirst(server.takeRequests()),
            (std::vector<std::string>{"/manifest.json", "/files/app.bin", "/files/donn%C3%A9es/%C3%A9.txt",
                                      "/files/lib/my%20file.txt"}));

  // With every digest already matching, the second run fetches nothing after the manifest.
  const UpdaterResult second = updater_.run({argumentFor(server.domain(), "/manifest.json")});
  EXPECT_EQ(afterManifest(second), (std::vector<std::string>{"Nothing to update!", kEnd}));
  EXPECT_EQ(server.takeRequests(), std::vector<std::string>{"/manifest.json"});
}

// The server lacks "two", so its request gets 404 and the update stops there.
TEST_F(DISABLED_DownloadInPrivateNetwork, AFailedFileEndsTheUpdateAndTheNextRunFetchesOnlyWhatIsMissing) {
  const std::string one = "one, new", two = "two, new", three = "three, new";
  site_.write(u"one", one);
  site_.write(u"three", three);
  site_.write(u"manifest.json", manifestOf("", {fileEntry("one", one), fileEntry("two", two), fileEntry("three", three)}));
  for (const char16_t* name : {u"one", u"two", u"three"}) updater_.write(name, "old");
  UpdateServer server(site_.path());
  const std::string base = "http://" + server.domain() + "/";

  // The files are taken in a random order: what came before the failing one stays staged, nothing after
  // it is asked for.
  const UpdaterResult first = updater_.run({argumentFor(server.domain(), "/manifest.json")});
  // The first run's requests end with /two; the ones between the manifest and /two are the files
  // taken before it, in whatever order the run chose.
  const std::vector<std::string> firstRequests = server.takeRequests();
  ASSERT_GE(firstRequests.size(), 2u);
  EXPECT_EQ(firstRequests.front(), "/manifest.json");
  EXPECT_EQ(firstRequests.back(), "/two");
  // The other files the first run asked for before failing on two; each should now sit in the
  // staging folder.
  const std::set<std::string> fetchedFirst(firstRequests.begin() + 1, firstRequests.end() - 1);
  const std::map<std::string, std::string> others = {{"one", one}, {"three", three}};
  size_t stagedBytes = 0;
  std::vector<std::string> secondRequests = {"/manifest.json", "/two"}, secondDownloads = {downloading(base + "two", "two", two)};
  // Each of one and three is either staged and counted in stagedBytes, or expected in the second
  // run's requests and log.
  for (const auto& [name, content] : others) {
    if (fetchedFirst.contains("/" + name)) {
      EXPECT_EQ(readFile(staged(updater_, content)), content) << name;
      stagedBytes += content.size();
    } else {
      EXPECT_FALSE(fs::exists(staged(updater_, content))) << name;
      secondRequests.push_back("/" + name);
      secondDownloads.push_back(downloading(base + name, name, content));
    }
  }
  const std::vector<std::string> firstLines = afterManifest(first);
  ASSERT_GE(firstLines.size(), 5u);
  // The last five lines are the same in every order: the failing download, its 404, the failure by
  // digest, the staged bytes received, and the end line.
  EXPECT_EQ(std::vector<std::string>(firstLines.end() - 5, firstLines.end()),
            (std::vector<std::string>{downloading(base + "two", "two", two), "HTTP (404 NotFound) (Incorrect)",
                                      "Failed to download. " + hexSha1(two), received(0, stagedBytes), kEnd}));
  EXPECT_FALSE(fs::exists(staged(updater_, two)));
  // A failed download replaces nothing: every installed file keeps its old content.
  for (const char* name : {"one", "two", "three"}) EXPECT_EQ(readFile(updater_.path() / name), "old") << name;

  site_.write(u"two", two);
  fs::permissions(site_.path() / "two", fs::perms::others_read, fs::perm_options::add);
  const UpdaterResult second = updater_.run({argumentFor(server.domain(), "/manifest.json")});
  std::sort(secondDownloads.begin(), secondDownloads.end());
  std::vector<std::string> expected = {"Created _update directory."};
  expected.insert(expected.end(), secondDownloads.begin(), secondDownloads.end());
  // Staged files are not fetched again. If "one" (8 bytes) was staged, the second run receives 8
  // for two plus 10 for three, which is 26 - 8 = 18 bytes.
  for (const std::string& line : {received(0, one.size() + two.size() + three.size() - stagedBytes),
                                  "Replaced. " + installed(updater_, "one"), "Replaced. " + installed(updater_, "two"),
                                  "Replaced. " + installed(updater_, "three"), kEnd}) {
    expected.push_back(line);
  }
  EXPECT_EQ(downloadsSorted(afterManifest(second)), expected);
  EXPECT_EQ(sortedAfterFirst(server.takeRequests()), sortedAfterFirst(secondRequests));
  EXPECT_EQ(readFile(updater_.path() / "one"), one);
  EXPECT_EQ(readFile(updater_.path() / "two"), two);
  EXPECT_EQ(readFile(updater_.path() / "three"), three);
}

TEST_F(DISABLED_DownloadInPrivateNetwork, AFileOfTheWrongContentOrSizeIsNotKept) {
  const std::string wanted = "the content the manifest describes";
  // The same size with wrong bytes, a longer body, and a shorter one.
  for (const std::string& served : {std::string(wanted.size(), 'x'), wanted + " and more", wanted.substr(0, 10)}) {
    site_.write(u"app.bin", served);
    site_.write(u"manifest.json", manifestOf("", {fileEntry("app.bin", wanted)}));
    UpdateServer server(site_.path());
    const UpdaterResult result = updater_.run({argumentFor(server.domain(), "/manifest.json")});
    // Bytes count as received only when the body's size matches. With 34 wanted bytes, 34 x's log
    // "Received 0 B from peers and 34 B from servers.", while the 43-byte and 10-byte bodies log
    // 0.
    EXPECT_EQ(afterManifest(result),
              (std::vector<std::string>{"Created _update directory.",
                                        downloading("http://" + server.domain() + "/app.bin", "app.bin", wanted),
                                        "HTTP (200 OK) (Incorrect)", "Failed to download. " + hexSha1(wanted),
                                        received(0, served.size() == wanted.size() ? served.size() : 0), kEnd}))
        << served;
    // Each of the three wrong bodies leaves nothing staged under the wanted digest.
    EXPECT_FALSE(fs::exists(staged(updater_, wanted))) << served;
  }
}

// A staged file of the wrong content (whatever its time) is never taken: it is deleted and the file
// fetched again under a temporary name, with no condition on the stale file's time.
TEST_F(DISABLED_DownloadInPrivateNetwork, AStaleStagedFileIsFetchedAgain) {
  // The stale staged file gets the site file's modification time, so its time alone cannot mark it
  // as out of date.
  const std::string wanted = "wanted content";
  site_.write(u"app.bin", wanted);
  site_.write(u"manifest.json", manifestOf("", {fileEntry("app.bin", wanted)}));
  updater_.write(u"_update/" + fromUtf8(hexSha1(wanted)), "stale");
  fs::last_write_time(staged(updater_, wanted), fs::last_write_time(site_.path() / "app.bin"));
  UpdateServer server(site_.path());
  const std::string fetch = downloading("http://" + server.domain() + "/app.bin", "app.bin", wanted);

  const UpdaterResult result = updater_.run({argumentFor(server.domain(), "/manifest.json")});
  // No line tells of the stale file; the download is logged as a fresh fetch and the release is
  // installed.
  EXPECT_EQ(afterManifest(result), (std::vector<std::string>{"Created _update directory.", fetch,
                                                             received(0, wanted.size()),
                                                             "Replaced. " + installed(updater_, "app.bin"), kEnd}));
  EXPECT_EQ(readFile(updater_.path() / "app.bin"), wanted);
  EXPECT_FALSE(fs::exists(updater_.path() / "_update"));
}

// A file where the staging folder belongs: the folder cannot be made, every attempt fails to create its
// staged file, and the update ends before any action.
TEST_F(DISABLED_DownloadInPrivateNetwork, NoStagingFolderMeansNoUpdate) {
  // A plain file named _update blocks the staging folder.
  const std::string wanted = "wanted content";
  site_.write(u"app.bin", wanted);
  site_.write(u"manifest.json", manifestOf("", {fileEntry("app.bin", wanted)}));
  updater_.write(u"_update", "in the way");
  UpdateServer server(site_.path());
  const UpdaterResult result = updater_.run({argumentFor(server.domain(), "/manifest.json")});
  // The error code of the folder's creation shows again when writing the staged file, and the
  // update ends after the failed download.
  EXPECT_EQ(afterManifest(result),
            (std::vector<std::string>{"Failed to create _update directory. (0x00000003)",
                                      downloading("http://" + server.domain() + "/app.bin", "app.bin", wanted),
                                      "Failed to write. " + (updater_.path() / "_update" / hexSha1(wanted)).string() +
                                          " (0x00000003)",
                                      "HTTP (200 OK) (Incorrect)", "Failed to download. " + hexSha1(wanted),
                                      received(0, 0), kEnd}));
  // The blocking file is left as it was.
  EXPECT_EQ(readFile(updater_.path() / "_update"), "in the way");
}

// OrxShare's "/GetHashes" of port, once it lists the digest.
bool servesDigest(uint16_t port, const std::string& digest) {
  // Polls every 20 ms for up to 30 seconds and returns false if the digest never shows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    wHttpClient client;
    client.userAgent = u"wHttpClient";
    client.request(fromUtf8("http://127.0.0.1:" + std::to_string(port) + "/GetHashes"));
    if (std::string(client.responseBody.begin(), client.responseBody.end()).find(digest) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// OrxShare serves as the update server, with its /GetHashes listing as the manifest.
TEST_F(DISABLED_DownloadInPrivateNetwork, AShareServerIsAskedForFilesByDigest) {
  const std::string data = "shared data";
  ShareFolder share;
  share.folder.write(u"data/one.txt", data);
  const uint16_t port = loopback::freePort();
  ChildProcess service({share.program(), "--port", std::to_string(port)});
  ASSERT_TRUE(servesDigest(port, hexSha1(data))) << service.output();

  const std::string domain = "127.0.0.1:" + std::to_string(port);
  const UpdaterResult result = updater_.run({argumentFor(domain, "/GetHashes")});
  const std::vector<std::string> lines = afterManifest(result);
  // Files are asked of OrxShare by digest and size through /GetFile, not by name.
  const std::string fetched = downloading(
      "http://" + domain + "/GetFile?hash=" + hexSha1(data) + "&size=" + std::to_string(data.size()), "data/one.txt", data);
  EXPECT_NE(std::find(lines.begin(), lines.end(), fetched), lines.end()) << fetched;
  EXPECT_EQ(readFile(updater_.path() / "data" / "one.txt"), data);
  // No line starting with "HTTP (" means no response of the share was logged as a failure; the
  // manifest's own status line comes before these lines.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("HTTP ("); }), 0);
  service.signal(SIGTERM);
  EXPECT_EQ(service.finish(), 0) << service.output();
}

// --- A LAN: the updater with nginx on host 1, OrxShare holding one file on host 2, and on host 3 a peer
// of ours that claims three files and serves wrong bytes for any of them.

const std::string kHeld(300000, 'h');  // on host 2, claimed by host 3 as well
// Only host 3 claims these two, so each must come from the server after the wrong peer fails.
const std::string kClaimedFirst = "claimed by host 3 only, first";
const std::string kClaimedSecond = "claimed by host 3 only, second";
const std::string kServerOnly = "held by no peer";

// The "DIGEST:SIZE" form that WrongPeer reads from ORX_CLAIMS.
std::string claim(std::string_view content) { return hexSha1(content) + ":" + std::to_string(content.size()); }

// Host 2 runs OrxShare holding kHeld. Host 3 runs this program's DISABLED_WrongPeer.Serve with
// ORX_CLAIMS set through env. Host 1 runs DISABLED_UpdaterHost.FetchesFromPeersFirst.
TEST(DownloadRun, FromPeersOfALanBeforeTheServer) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  TestHosts hosts(3, "orxdl");
  ShareFolder share;
  share.folder.write(u"held.bin", kHeld);
  ChildProcess holder(hosts.onHost(2, {share.program()}));
  std::vector<std::string> wrongPeer = {"/usr/bin/env",
                                        "ORX_CLAIMS=" + claim(kHeld) + "," + claim(kClaimedFirst) + "," + claim(kClaimedSecond)};
  for (const std::string& argument : disabledTestsOfThisProgram("DISABLED_WrongPeer.Serve")) wrongPeer.push_back(argument);
  ChildProcess wrong(hosts.onHost(3, wrongPeer));
  // "serving" is printed only after the wrong peer's sockets are bound, so its lookups are
  // answered from here on.
  ASSERT_TRUE(wrong.waitForLine("serving")) << wrong.output();

  const std::string held = hexSha1(kHeld), first = hexSha1(kClaimedFirst), second = hexSha1(kClaimedSecond);
  const std::set<std::string> offers = {held + " 10.77.0.2:1011", held + " 10.77.0.3:1011", first + " 10.77.0.3:1011",
                                        second + " 10.77.0.3:1011"};
  // The lookup from host 1 must see all four offers before the updater runs, so both peers take
  // part in its lookup.
  ASSERT_EQ(lookUpUntil(hosts, 1, held + "," + first + "," + second, offers), offers) << holder.output();

  std::vector<std::string> updaterHost;
  for (const std::string& argument : disabledTestsOfThisProgram("DISABLED_UpdaterHost.FetchesFromPeersFirst")) {
    updaterHost.push_back(argument);
  }
  ChildProcess updater(hosts.onHost(1, updaterHost));
  EXPECT_EQ(updater.finish(), 0) << updater.output();
  // The updater's test runs in its own process, so its result is read from its output.
  EXPECT_NE(updater.output().find("[  PASSED  ] 1 test."), std::string::npos) << updater.output();

  // The wrong peer was asked once, for the first file it claimed that was asked of it, and never again.
  EXPECT_EQ(wrong.finish(), 0);
  size_t requests = 0;
  // Each match moves the search on by one character, so every "request /GetFile" line is counted
  // once.
  for (size_t at = 0; (at = wrong.output().find("request /GetFile", at)) != std::string::npos; ++at) ++requests;
  EXPECT_EQ(requests, 1u) << wrong.output();
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.finish(), 0) << holder.output();
}

// Run only from FromPeersOfALanBeforeTheServer, on host 1 beside the two peers. The site holds all
// four files, so the server can stand in for any peer that fails.
TEST(DISABLED_UpdaterHost, FetchesFromPeersFirst) {
  TempDir site;
  UpdaterFolder updater;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"held.bin", kHeld}, {"first.txt", kClaimedFirst}, {"second.txt", kClaimedSecond}, {"server.txt", kServerOnly}};
  std::vector<std::string> entries;
  for (const auto& [name, content] : files) {
    site.write(fromUtf8(name), content);
    entries.push_back(fileEntry(name, content));
  }
  site.write(u"manifest.json", manifestOf("", entries));
  UpdateServer server(site.path());

  const UpdaterResult result = updater.run({argumentFor(server.domain(), "/manifest.json")});
  const std::vector<std::string> lines = afterManifest(result);
  // held.bin must come from the holder on host 2, found by the lookup.
  const std::string fromHolder = downloading("http://10.77.0.2:1011/GetFile?hash=" + hexSha1(kHeld) + "&size=" +
                                                 std::to_string(kHeld.size()),
                                             "held.bin", kHeld);
  EXPECT_NE(std::find(lines.begin(), lines.end(), fromHolder), lines.end());
  // Exactly one response is logged as wrong: the wrong peer's single answer.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "HTTP (200 OK) (Incorrect)"), 1);
  // Wrong bytes count too: the wrong peer sent the size of the first file it was asked for, whichever
  // of the three it claimed came first in the random order.
  const size_t fromServers = kClaimedFirst.size() + kClaimedSecond.size() + kServerOnly.size();
  const auto logged = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  // Either the wrong peer was asked for held.bin, and its kHeld.size() wrong bytes add to the
  // holder's real ones, giving 2 * kHeld.size(); or it was asked for one of the two files only it
  // claims, adding that file's size. The server's share is the same in all three cases.
  EXPECT_TRUE(logged(received(2 * kHeld.size(), fromServers)) ||
              logged(received(kHeld.size() + kClaimedFirst.size(), fromServers)) ||
              logged(received(kHeld.size() + kClaimedSecond.size(), fromServers)));
  EXPECT_EQ(lines.back(), kEnd);
  // Compared with == so that a failure does not print 300000 bytes.
  for (const auto& [name, content] : files) EXPECT_TRUE(readFile(updater.path() / name) == content) << name;
  // held.bin is never asked of the server, while the file the wrong peer spoiled and the one it is
  // no longer asked for both come from it.
  EXPECT_EQ(sortedAfterFirst(server.takeRequests()),
            (std::vector<std::string>{"/manifest.json", "/first.txt", "/second.txt", "/server.txt"}));
  // Printed so the parent test can show this run's log lines in its failure messages.
  for (const std::string& line : lines) std::cout << line << "\n";
}

// Answers every lookup with offers of the files of ORX_CLAIMS ("DIGEST:SIZE", comma-separated) on the
// query port, and every HTTP request there with the announced number of wrong bytes, printing
// "request TARGET" for each; until standard input ends.
class WrongPeer {
public:
  // When ORX_CLAIMS is unset, no claims are read and each answer lists none. Each claim's digest
  // is decoded from hex into raw bytes.
  WrongPeer() {
    std::stringstream list(std::getenv("ORX_CLAIMS") ? std::getenv("ORX_CLAIMS") : "");
    for (std::string claim; std::getline(list, claim, ',');) {
      const size_t colon = claim.find(':');
      claims_.emplace_back(fromHex(fromUtf8(claim.substr(0, colon))), std::stoull(claim.substr(colon + 1)));
    }
    // The UDP socket and the TCP listener share one port number, which is allowed because they use
    // different protocols.
    datagrams_ = bound(SOCK_DGRAM);
    listener_ = bound(SOCK_STREAM);
    listen(listener_, 16);
  }
  ~WrongPeer() {
    close(datagrams_);
    close(listener_);
  }

  void serve() {
    // Waits without a timeout on lookups, connections and standard input (descriptor 0).
    pollfd watched[] = {{datagrams_, POLLIN, 0}, {listener_, POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
      ASSERT_GT(poll(watched, 3, -1), 0);
      if (watched[0].revents) answerQuery();
      if (watched[1].revents) answerRequest();
      if (watched[2].revents) {
        char ignored[64];
        // End of standard input, or an error reading it, ends the loop and so the test.
        if (read(0, ignored, sizeof ignored) <= 0) return;
      }
    }
  }

private:
  // The zeroed address binds to every interface. A failed bind is recorded as a test failure, but
  // the socket is still returned.
  static int bound(int type) {
    const int socket = ::socket(AF_INET, type, 0);
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(wHttpShare::kQueryPort);
    EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    return socket;
  }

  void answerQuery() {
    uint8_t query[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t received = recvfrom(datagrams_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    // Datagrams shorter than 12 bytes are dropped, since the request id is read from bytes 8 to
    // 11.
    if (received < 12) return;
    wPacket answer = wPacket::compose("HS", kPacketVersion, kPacketAnswer);
    uint32_t requestId = 0;
    // The four bytes are copied as they stand, with no byte-order conversion, and echoed back in
    // the same order.
    std::memcpy(&requestId, query + 8, sizeof requestId);
    answer.appendInteger(requestId);
    // Every claim is offered in each answer, whatever the query asked for.
    for (const auto& [digest, size] : claims_) {
      answer.appendInteger(uint64_t{size});
      answer.appendBytes(digest);
    }
    answer.seal();
    // The answer goes back to the address and port the query came from.
    sendto(datagrams_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
  }

  void answerRequest() {
    const int connection = accept(listener_, nullptr, nullptr);
    std::string request;
    char chunk[4096];
    // Reads until the blank line ending the headers, or until the client closes; any body is not
    // read.
    for (ssize_t read; request.find("\r\n\r\n") == std::string::npos && (read = recv(connection, chunk, sizeof chunk, 0)) > 0;) {
      request.append(chunk, static_cast<size_t>(read));
    }
    // substr(4) skips "GET " before the target, up to " HTTP/".
    const std::string target = request.substr(4, request.find(" HTTP/") - 4);
    std::cout << "request " << target << std::endl;
    const size_t sizeAt = target.find("size=");
    // stoull stops at the first non-digit, so "size=34&x" gives 34; a target without "size=" gets
    // an empty 200 response.
    const uint64_t size = sizeAt == std::string::npos ? 0 : std::stoull(target.substr(sizeAt + 5));
    // The body has the requested number of bytes, all 'x', so it matches the size but never the
    // digest.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n" +
                               std::string(size, 'x');
    // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in this process.
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(connection);
  }

  // Each claim as raw digest bytes and its size, in ORX_CLAIMS order.
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> claims_;
  int datagrams_ = -1;
  int listener_ = -1;
};

// The parent's waitForLine("serving") relies on this line, printed with endl so it is flushed at
// once.
TEST(DISABLED_WrongPeer, Serve) {
  WrongPeer peer;
  std::cout << "serving" << std::endl;
  peer.serve();
}

}  // namespace
