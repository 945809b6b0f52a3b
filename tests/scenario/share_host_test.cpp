// OrxShare as a real process on a test host of a namespace LAN: it answers lookups from another host on
// port 1011, binds an address added while it runs, serves a changed file under its new digest, and
// stops cleanly on SIGTERM; and its command line and settings errors.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "net/networking.h"
#include "share/share.h"
#include "support/completion_port.h"
#include "support/text.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string hexSha1(std::string_view bytes) {
  Sha1Context context;
  sha1Init(context);
  sha1Update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return toUtf8(toHex(sha1Final(context)));
}

// A folder holding a copy of OrxShare.
struct ShareFolder {
  // Copies the built OrxShare into a fresh temporary folder, because the program shares the folder
  // it lies in: files a test writes into folder are the ones it serves and lists.
  ShareFolder() { fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxShare", folder.path() / "OrxShare"); }
  std::string program() const { return (folder.path() / "OrxShare").string(); }
  TempDir folder;
};

// Runs this program's lookup on host k for the digests until offers come back from `expected` (or
// patience runs out); returns the offers "DIGEST ADDRESS" of the last try.
std::set<std::string> lookUpUntil(const TestHosts& hosts, int k, const std::string& digests,
                                  const std::set<std::string>& expected) {
  // Starts empty, so an empty expected set skips the loop and returns at once without any lookup.
  std::set<std::string> offers;
  // Every lookup call below gets the same 60-second budget, however many tries it takes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (offers != expected && std::chrono::steady_clock::now() < deadline) {
    // The digests reach the child through its environment, via env, because its command line is
    // taken up by the arguments that select the test.
    std::vector<std::string> command = {"/usr/bin/env", "ORX_DIGESTS=" + digests};
    // These arguments rerun this test program with only the disabled lookup test selected, so each
    // try is a separate process started inside host k's namespace.
    for (const std::string& argument : disabledTestsOfThisProgram("DISABLED_ShareHostLookup.*")) command.push_back(argument);
    ChildProcess lookup(hosts.onHost(k, command));
    lookup.finish();
    // Each try starts from an empty set, so an offer from an earlier try never counts toward the
    // comparison.
    offers.clear();
    std::istringstream lines(lookup.output());
    for (std::string line; std::getline(lines, line);) {
      // Drops the 6-character "offer " prefix; gtest's own output lines are ignored.
      if (line.starts_with("offer ")) offers.insert(line.substr(6));
    }
  }
  // On timeout this is the last try's set, so the caller's EXPECT_EQ shows what actually came
  // back.
  return offers;
}

TEST(ShareHost, ServesLookupsOnALanAndFollowsItsFolderAndAddresses) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  TestHosts hosts(2, "orxhost");
  ShareFolder share;
  share.folder.write(u"data/one.txt", "one");
  // OrxShare runs on host 2 with no options, so it uses its default port 1011 and shares the
  // folder it was copied into.
  ChildProcess service(hosts.onHost(2, {share.program()}));
  // The lookup must wait for the UDP bind line; a query sent before the socket exists has nothing
  // to answer it.
  ASSERT_TRUE(service.waitForOutput("[wHttpShare] Bound(UDP). 10.77.0.2:1011")) << service.output();

  const std::string one = hexSha1("one");
  // Host 1 asks for the digest of "one", and exactly one offer is expected: host 2's address with
  // port 1011.
  EXPECT_EQ(lookUpUntil(hosts, 1, one, {one + " 10.77.0.2:1011"}), std::set<std::string>{one + " 10.77.0.2:1011"});

  // curl from the other host, as the updater's client: the file, and a manifest a strict parser reads
  // even with a tab and a newline in a file name.
  share.folder.write(u"odd\tname\n.txt", "odd");
  // curl runs inside host 1's namespace and sends the updater client's user agent, wHttpClient.
  const std::string curl = "ip netns exec orxhost-h1 curl -s -A wHttpClient http://10.77.0.2:1011";
  // The & is escaped for sh; size=3 is the byte length of "one".
  ChildProcess file({"/bin/sh", "-c", curl + "/GetFile?hash=" + one + "\\&size=3"});
  EXPECT_EQ(file.finish(), 0);
  EXPECT_EQ(file.output(), "one");
  // The Python line prints True only if the body parses as JSON, lists the tab-and-newline name
  // exactly as written, and has isFromHttpShare true.
  const std::string listsOdd = "import json,sys; d=json.load(sys.stdin); "
                               "print(any(f['n']=='odd\\tname\\n.txt' for f in d['files']) and d['isFromHttpShare'])";
  std::string manifest;
  // The new file shows up in the manifest only once it has been hashed, so the request is repeated
  // up to 60 times, half a second apart.
  for (int attempt = 0; attempt < 60 && manifest != "True\n"; ++attempt) {
    ChildProcess hashes({"/bin/sh", "-c", curl + "/GetHashes | /usr/bin/python3 -c \"" + listsOdd + "\""});
    hashes.finish();
    manifest = hashes.output();
    if (manifest != "True\n") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(manifest, "True\n");

  // Same name, new content: the share must notice the change and rehash the file.
  share.folder.write(u"data/one.txt", "one, changed");
  const std::string changed = hexSha1("one, changed");
  // Both the old and the new digest are looked up, but only the new one may be offered, so the old
  // digest must no longer be served.
  EXPECT_EQ(lookUpUntil(hosts, 1, one + "," + changed, {changed + " 10.77.0.2:1011"}),
            std::set<std::string>{changed + " 10.77.0.2:1011"});

  // Adds a second address to host 2's interface while the service runs; the service has to bind to
  // it without a restart.
  ASSERT_EQ(std::system("ip -n orxhost-h2 addr add 10.77.5.2/24 dev eth0"), 0);
  EXPECT_TRUE(service.waitForOutput("[wHttpShare] Bound(UDP). 10.77.5.2:1011")) << service.output();
  // Removing the address must make the service close the socket it bound there.
  ASSERT_EQ(std::system("ip -n orxhost-h2 addr del 10.77.5.2/24 dev eth0"), 0);
  EXPECT_TRUE(service.waitForOutput("[wHttpShare] Closed(UDP). 10.77.5.2:1011")) << service.output();

  // A clean stop on SIGTERM means exit status 0 and the farewell line.
  service.signal(SIGTERM);
  EXPECT_EQ(service.finish(), 0) << service.output();
  EXPECT_NE(service.output().find("OrxShare stopped."), std::string::npos) << service.output();
}

TEST(ShareHost, IsAnUpdateServerForTheUpdater) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  TestHosts hosts(2, "orxserver");
  ShareFolder release;
  release.folder.write(u"data/one.txt", "one");
  release.folder.write(u"two.txt", "two");
  // The release folder's OrxShare serves its own folder, which holds one.txt under data and
  // two.txt.
  ChildProcess service(hosts.onHost(2, {release.program()}));
  ASSERT_TRUE(service.waitForOutput("[wHttpShare] Bound(UDP). 10.77.0.2:1011")) << service.output();

  TempDir installed;
  fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxUpdater", installed.path() / "OrxUpdater");
  // The installed folder gets the same OrxShare binary as the release, so its entry in the
  // manifest matches too.
  fs::copy_file(release.program(), installed.path() / "OrxShare");
  installed.write(u"data/one.txt", "one");
  installed.write(u"two.txt", "two");
  // The updater's argument names host 2's share as its only domain and asks it for /GetHashes.
  const std::string argument = R"({"domains":["10.77.0.2:1011"],"pathAndQuery":"/GetHashes"})";
  // The hasher may not have seen every file at the first request: ask until the plan comes out empty.
  std::string output;
  // Repeated until the updater reports nothing to update, because the share may still be hashing
  // files at the first request; a run that never gets there fails the two checks below.
  for (int attempt = 0; attempt < 60 && output.find("Nothing to update!") == std::string::npos; ++attempt) {
    ChildProcess run(hosts.onHost(1, {(installed.path() / "OrxUpdater").string(), argument}));
    run.finish();
    output = run.output();
  }
  EXPECT_NE(output.find("HTTP Response Status (200 OK)"), std::string::npos) << output;
  EXPECT_NE(output.find("Nothing to update!"), std::string::npos) << output;

  // Changing one installed file makes the plan non-empty: the run must still get a 200 but must no
  // longer say there is nothing to update.
  installed.write(u"two.txt", "old two");
  ChildProcess run(hosts.onHost(1, {(installed.path() / "OrxUpdater").string(), argument}));
  run.finish();
  EXPECT_NE(run.output().find("HTTP Response Status (200 OK)"), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("Nothing to update!"), std::string::npos) << run.output();
  service.signal(SIGTERM);
  EXPECT_EQ(service.finish(), 0) << service.output();
}

// The capabilities the systemd unit grants, as setpriv names them ("+net_bind_service,...").
std::string unitCapabilities() {
  // Reads the unit file from the source tree, so the test follows whatever the packaged unit
  // grants.
  std::istringstream unit(readFile(fs::path(ORX_SOURCE_DIR) / "packaging" / "OrxShare.service"));
  std::string capabilities;
  for (std::string line; std::getline(unit, line);) {
    // Only AmbientCapabilities lines count; if there are several, their names are appended to one
    // list.
    if (!line.starts_with("AmbientCapabilities=")) continue;
    std::istringstream names(line.substr(line.find('=') + 1));
    // Names in the unit are separated by whitespace.
    for (std::string name; names >> name;) {
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      // Lowercases the name and drops its 4-character "cap_" prefix, so CAP_NET_BIND_SERVICE
      // becomes "+net_bind_service" and each later name adds ",+name".
      capabilities += (capabilities.empty() ? "+" : ",+") + name.substr(4);
    }
  }
  // Empty if the unit grants no capability.
  return capabilities;
}

// OrxShare started as the unit starts it: an unprivileged user with the unit's capabilities only.
TEST(ShareHost, RunsUnprivilegedWithTheUnitsCapabilitiesAndSaysWhyItCannotListen) {
  if (!canMakeNamespaces() || std::system("setpriv --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root, ip and setpriv";
  const std::string capabilities = unitCapabilities();
  // Fixes the unit's grant at exactly this one capability, so any change to the unit file shows up
  // here.
  ASSERT_EQ(capabilities, "+net_bind_service");
  TestHosts hosts(2, "orxunit");
  ShareFolder share;
  // Opens the temporary folder to everyone (mode 0777), so the nobody user can enter it and run
  // the copied program.
  fs::permissions(share.folder.path(), fs::perms::all);
  // Both runs switch to nobody and nogroup with no supplementary groups; they differ only in the
  // capability options.
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  std::vector<std::string> withCapabilities = asNobody;
  // For a non-root user, a capability survives the exec into OrxShare only when it is both
  // inheritable and ambient, so both sets are given.
  withCapabilities.insert(withCapabilities.end(), {"--inh-caps=" + capabilities, "--ambient-caps=" + capabilities, share.program()});
  ChildProcess service(hosts.onHost(2, withCapabilities));
  EXPECT_TRUE(service.waitForOutput("[wHttpShare] Bound(UDP). 10.77.0.2:1011")) << service.output();
  service.signal(SIGTERM);
  EXPECT_EQ(service.finish(), 0) << service.output();

  std::vector<std::string> without = asNobody;
  without.push_back(share.program());
  // Without the capability the bind to port 1011 fails, and OrxShare must exit with status 1 and
  // explain why.
  ChildProcess refused(hosts.onHost(2, without));
  EXPECT_EQ(refused.finish(), 1);
  EXPECT_NE(refused.output().find("OrxShare: cannot listen on port 1011 (error 5): ports below 1024 need root or the "
                                  "CAP_NET_BIND_SERVICE capability."),
            std::string::npos)
      << refused.output();
}

// Looks up the digests of ORX_DIGESTS (hexadecimal, comma-separated) and prints each offer as
// "offer DIGEST ADDRESS:PORT".
TEST(DISABLED_ShareHostLookup, LookUp) {
  // The lookup needs networking and the completion port set up first; both are torn down after the
  // offers are printed.
  startNetworking();
  createCompletionPort();
  std::vector<wHttpShare::FileInfo> plan;
  // An unset ORX_DIGESTS gives an empty plan.
  std::stringstream list(std::getenv("ORX_DIGESTS") ? std::getenv("ORX_DIGESTS") : "");
  // Each comma-separated digest is parsed from hexadecimal into a FileInfo with an empty name and
  // size 0.
  for (std::string digest; std::getline(list, digest, ',');) plan.push_back({fromHex(fromUtf8(digest)), u"", 0});
  // The callback takes this lock for each insert, so offers reported from more than one thread
  // cannot corrupt the set.
  std::mutex lock;
  std::set<std::string> offers;
  // The offers are printed only after lookup returns, so the output holds every offer reported up
  // to that point.
  HttpShare.lookup(plan, [&](wHttpShare::FileInfo& offer, const wSockaddrIn* peer) {
    std::lock_guard guard(lock);
    offers.insert(toUtf8(toHex(offer.hash)) + " " + toUtf8(formatIPv4(peer->address, peer->port)));
  });
  // A set prints each offer once, in sorted order; lookUpUntil reads these lines.
  for (const std::string& offer : offers) std::printf("offer %s\n", offer.c_str());
  cleanupNetworking();
  shutdownCompletionEngine();
}

TEST(ShareHost, RefusesBadOptionsAndSettingsWithAMessage) {
  ShareFolder share;
  const struct {
    std::vector<std::string> arguments;
    std::string settings;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "", "OrxShare: unknown option \"--bogus\". See OrxShare --help."},
      {{"--port"}, "", "OrxShare: --port needs a value. See OrxShare --help."},
      {{"--port", "70000"}, "", "OrxShare: --port takes a number from 1 to 65535, not \"70000\". See OrxShare --help."},
      {{"--print-manifest"}, "[1]", "OrxShare.json is not a JSON object."},
      {{"--print-manifest"}, R"({"exe":5})", "OrxShare.json: \"exe\" must be a string."},
      {{"--print-manifest"}, R"({"stop":["a",1]})", "OrxShare.json: \"stop\" must be an array of strings."},
      {{"--print-manifest"}, R"({"noWindow":"no"})", "OrxShare.json: \"noWindow\" must be true or false."},
      {{"--print-manifest"}, R"({"urlprefix":"/"})", "OrxShare.json: unknown setting \"urlprefix\"."},
      {{"--settings", "/nonexistent/s.json", "--print-manifest"}, "", "OrxShare: cannot open /nonexistent/s.json (error 2)."},
  };
  // The settings file is removed before each case, so one case's settings never carry over; an
  // empty settings string means no file at all.
  for (const auto& test : cases) {
    fs::remove(share.folder.path() / "OrxShare.json");
    if (!test.settings.empty()) share.folder.write(u"OrxShare.json", test.settings);
    std::vector<std::string> command = {share.program()};
    command.insert(command.end(), test.arguments.begin(), test.arguments.end());
    ChildProcess run(command);
    // Every one of these refusals must exit with status 2, whatever the message.
    EXPECT_EQ(run.finish(), 2) << test.message;
    EXPECT_NE(run.output().find(test.message), std::string::npos) << run.output();
  }
}

TEST(ShareHost, PrintsTheManifestOfItsFolder) {
  ShareFolder share;
  // The settings set a URL prefix, an exe and a stop list, and exclude the private folder.
  share.folder.write(u"OrxShare.json", R"({"urlPrefix":"/app/","exe":"run.sh","stop":["svc"],"exclude":["private"]})");
  share.folder.write(u"bin/tool", "tool");
  share.folder.write(u"private/key", "secret");
  share.folder.write(u"_logs/old.log", "log");
  share.folder.write(u"_update/X", "staged");
  // A symlink inside the shared folder that points outside it.
  fs::create_symlink("/etc/hostname", share.folder.path() / "bin" / "link");
  ChildProcess run({share.program(), "--print-manifest"});
  EXPECT_EQ(run.finish(), 0) << run.output();
  const std::string& text = run.output();
  // The printed manifest must carry the settings' urlPrefix and exe, be marked as not coming from
  // the HTTP share, list bin/tool with its digest, and list the settings file itself.
  for (const std::string& present : {std::string(R"("urlPrefix": "/app/")"), std::string(R"("exe": "run.sh")"),
                                     std::string(R"("isFromHttpShare": false)"), std::string(R"("n": "bin/tool")"),
                                     std::string(R"("h": ")") + hexSha1("tool"), std::string(R"("n": "OrxShare.json")")}) {
    EXPECT_NE(text.find(present), std::string::npos) << present << "\n" << text;
  }
  // The excluded folder, the _logs and _update folders and the symlink must not appear anywhere in
  // the text.
  for (const char* absent : {"private", "_logs", "_update", "bin/link"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
}

}  // namespace
