// Signed manifests in whole updater runs: nginx serving manifests with signatures that the real minisign
// made (and broke in every way a server or the path could), against an updater given the public keys;
// and on a LAN of test hosts, a server with a tampered manifest refused for the next one's signed release.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "tests/common/namespaces.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"
#include "tests/scenario/scenario_support.h"
#include "tests/scenario/updater_run.h"

namespace fs = std::filesystem;

namespace {

// The 64-dash line that closes every updater run's log, as the expected line lists below show.
const std::string kEnd(64, '-');
// An empty file list, so a run that verifies it finds nothing to update.
const std::string kManifest = "{\"files\":[]}\n";

// Hides the command's output; the result is std::system's status, where 0 means success.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Moves past index newlines; for "a\nb\nc" and index 1 it returns "b", and a last line without a
// trailing newline comes back whole.
std::string lineOf(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Keeps the text before line index, puts line in its place, then keeps the rest from that line's
// newline on; for "a\nb\nc\n", index 1 and "x" it gives "a\nx\nc\n". The replaced line has to end
// in a newline.
std::string replacedLine(const std::string& text, size_t index, const std::string& line) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(0, start) + line + text.substr(text.find('\n', start));
}

// A key pair of minisign's, made without a password.
struct KeyPair {
  KeyPair(const TempDir& folder, const std::string& name)
      : secret((folder.path() / (name + ".key")).string()), publicFile((folder.path() / (name + ".pub")).string()) {
    // -W makes a key without a password, so signing needs no prompt.
    if (run("minisign -G -W -p " + publicFile + " -s " + secret) != 0) throw std::runtime_error("minisign -G failed");
    const std::string text = readFile(publicFile);
    // The id is the last space-separated word of the public key file's first line.
    id = lineOf(text, 0).substr(lineOf(text, 0).rfind(' ') + 1);
    // minisign's comment drops the id's leading zeros; the updater's log shows all 16 digits.
    if (id.size() < 16) id.insert(0, 16 - id.size(), '0');
    // The second line is the public key itself, the form the updater takes in publicKeys.
    publicKey = lineOf(text, 1);
  }
  std::string secret, publicFile, id, publicKey;
};

// Replaces only the first occurrence; text without from comes back unchanged.
std::string substituted(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)); }

// Tab-separated fields; the updater's log shows them separated by spaces, as the verified lambda
// below expects.
std::string trustedComment(uint64_t timestamp) { return "timestamp:" + std::to_string(timestamp) + "\tfile:m.json\thashed"; }

// The signature minisign writes for file (options such as -l go before -m).
std::string minisignOf(const fs::path& file, const KeyPair& key, const std::string& options, uint64_t timestamp) {
  // The signature goes to a temporary file beside file, which is read back and then removed.
  const fs::path signature = fs::path(file).concat(".sig.tmp");
  // The trusted comment is wrapped in single quotes so sh passes its tabs through unchanged.
  const std::string command = "minisign -S -s " + key.secret + " " + options + " -m " + file.string() + " -x " +
                              signature.string() + " -t '" + trustedComment(timestamp) + "'";
  if (run(command) != 0) throw std::runtime_error("minisign -S failed");
  std::string text = readFile(signature);
  fs::remove(signature);
  return text;
}

std::string argumentFor(const std::string& domain, const std::string& path, const std::vector<const KeyPair*>& keys,
                        const std::string& extra) {
  std::string list;
  for (const KeyPair* key : keys) list += (list.empty() ? "\"" : ",\"") + key->publicKey + "\"";
  // extra is pasted in as it stands, just before the closing brace, so it must begin with a comma;
  // the whole JSON is percent-encoded into a single argument.
  return percentEncoded(R"({"domains":[")" + domain + R"("],"pathAndQuery":")" + path + R"(","publicKeys":[)" + list +
                        "]" + extra + "}");
}

// The lines of the run from its first request on.
std::vector<std::string> fromFirstRequest(const UpdaterResult& result) {
  // If no line starts a request, first equals the end and the result is empty.
  auto first = std::find_if(result.logLines.begin(), result.logLines.end(),
                            [](const std::string& line) { return line.starts_with("Requesting... "); });
  return {first, result.logLines.end()};
}

class SignedManifest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping here leaves the keys unmade, because the KeyPair constructor itself runs minisign.
    if (run("command -v minisign") != 0) GTEST_SKIP() << "needs minisign";
    // The optionals let the key pairs be built after the skip check, with their folder and name.
    keyA_.emplace(keys_, "a");
    keyB_.emplace(keys_, "b");
  }

  // Writes site/name/m.json (and its signature, unless empty) and returns the path of the manifest.
  std::string publish(const std::string& name, const std::string& manifest, const std::optional<std::string>& signature) {
    // The manifest and its signature go under a folder named after the case, so every case keeps
    // its own URL on one nginx.
    site_.write(fromUtf8(name + "/m.json"), manifest);
    if (signature) site_.write(fromUtf8(name + "/m.json.minisig"), *signature);
    return "/" + name + "/m.json";
  }
  std::string signedBy(const KeyPair& key, uint64_t timestamp, const std::string& options = "") {
    // Each call rewrites unsigned.json with kManifest, so every signature covers the same bytes
    // and differs only in key, timestamp and options.
    const fs::path file = site_.write(u"unsigned.json", kManifest);
    return minisignOf(file, key, options, timestamp);
  }
  // The file in which the updater keeps the newest timestamp it has accepted.
  fs::path statePath() const { return updater_.path() / "_state" / "accepted-manifest-timestamp"; }
  std::string domain() const { return "127.0.0.1:" + std::to_string(nginx_.port()); }

  TempDir keys_, site_;
  std::optional<KeyPair> keyA_, keyB_;
  NginxServer nginx_;
  UpdaterFolder updater_;
};

TEST_F(SignedManifest, EachCheckTakesOrRefusesTheManifestAndKeepsTheNewestTimestamp) {
  const uint64_t accepted = now() - 1000;  // the newest timestamp this installation took before
  const std::string good = signedBy(*keyA_, accepted + 10);
  // The first half of a valid signature file.
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::string otherComment = replacedLine(good, 2, "trusted comment: " + trustedComment(accepted + 99));

  struct Case {
    std::string name;
    std::string manifest;
    std::optional<std::string> signature;  // nothing: no .minisig beside the manifest
    std::vector<const KeyPair*> keys;
    std::string extra;              // more members of the argument
    std::string signatureStatus;    // of the signature's request
    std::string verdict;            // the line after it ("{URL}" stands for the manifest's URL)
    uint64_t stateAfter;
  };
  const KeyPair* a = &*keyA_;
  const KeyPair* b = &*keyB_;
  const auto refused = [](const std::string& reason) { return "Refused the manifest (" + reason + "). {URL}"; };
  const auto verified = [](const KeyPair& key, uint64_t timestamp) {
    return "Verified the signature of key " + key.id + ". timestamp:" + std::to_string(timestamp) + " file:m.json hashed";
  };
  const std::string ok = "HTTP Response Status (200 OK)";
  const std::vector<Case> cases = {
      {"good", kManifest, good, {a}, "", ok, verified(*a, accepted + 10), accepted + 10},
      {"byte", "{\"files\":[] }\n", good, {a}, "", ok, refused("the signature does not match"), accepted},
      {"comment", kManifest, otherComment, {a}, "", ok, refused("the trusted comment does not match its signature"), accepted},
      {"unknown", kManifest, signedBy(*b, accepted + 10), {a}, "", ok, refused("signed by an unknown key " + b->id), accepted},
      {"legacy", kManifest, signedBy(*a, accepted + 10, "-l"), {a}, "", ok, refused("legacy signature, not prehashed"), accepted},
      {"truncated", kManifest, truncated, {a}, "", ok, refused("the signature file is malformed"), accepted},
      {"garbage", kManifest, std::string("\x00\xFFnot a signature\n", 18), {a}, "", ok, refused("the signature file is malformed"), accepted},
      {"missing", kManifest, std::nullopt, {a}, "", "HTTP Response Status (404 NotFound)", refused("no signature"), accepted},
      {"older", kManifest, signedBy(*a, accepted - 1), {a}, "", ok,
       refused("signed at " + std::to_string(accepted - 1) + ", before the newest accepted manifest, signed at " +
               std::to_string(accepted)), accepted},
      {"equal", kManifest, signedBy(*a, accepted), {a}, "", ok, verified(*a, accepted), accepted},
      {"newer", kManifest, signedBy(*a, accepted + 1), {a}, "", ok, verified(*a, accepted + 1), accepted + 1},
      {"within-max-age", kManifest, good, {a}, ",\"maxAge\":3600", ok, verified(*a, accepted + 10), accepted + 10},
      {"too-old", kManifest, good, {a}, ",\"maxAge\":600", ok, refused("signed {AGE} seconds ago, more than maxAge"), accepted},
      {"second-key", kManifest, signedBy(*b, accepted + 20), {a, b}, "", ok, verified(*b, accepted + 20), accepted + 20},
  };
  // Every case is published before nginx starts, so the site is complete from the first request.
  for (const Case& c : cases) publish(c.name, c.manifest, c.signature);
  nginx_.start(site_.path());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the logs leaves only this case's run in the result.
    fs::remove_all(updater_.path() / "_logs");
    // Every case starts from the same stored timestamp, so each stateAfter is measured against
    // accepted.
    updater_.write(u"_state/accepted-manifest-timestamp", std::to_string(accepted) + "\n");
    const std::string path = "/" + c.name + "/m.json";
    // before and after bracket the run, so they bound the second at which the updater read the
    // clock.
    const uint64_t before = now();
    const UpdaterResult result = updater_.run({argumentFor(domain(), path, c.keys, c.extra)});
    const uint64_t after = now();
    const std::string url = "http://" + domain() + path;
    std::string verdict = substituted(c.verdict, "{URL}", url);
    const std::vector<std::string> lines = fromFirstRequest(result);
    // The size check guards lines[4], the verdict line.
    if (verdict.find("{AGE}") != std::string::npos && lines.size() > 4) {
      // The age depends on the second the run looked at the clock.
      for (uint64_t at = before; at <= after; ++at) {
        // Age is the clock minus the signing time accepted + 10; if the run read accepted + 1000,
        // the candidate says 990 seconds.
        const std::string candidate = substituted(verdict, "{AGE}", std::to_string(at - accepted - 10));
        if (candidate == lines[4]) verdict = candidate;
      }
    }
    // Manifest request, its status, signature request, its status, verdict: this order shows the
    // signature is fetched only after the manifest.
    std::vector<std::string> expected = {"Requesting... " + url, ok, "Requesting... http://" + domain() + "/" + c.name + "/m.json.minisig",
                                         c.signatureStatus, verdict};
    // Only a verified manifest goes on to the update plan.
    if (verdict.starts_with("Verified")) expected.push_back("Nothing to update!");
    expected.push_back(kEnd);
    EXPECT_EQ(lines, expected);
    // The file keeps a newer timestamp only when a case verified one; every refusal leaves
    // accepted.
    EXPECT_EQ(readFile(statePath()), std::to_string(c.stateAfter) + "\n");
  }
}

TEST_F(SignedManifest, TheSignatureCanLieElsewhereAndAQueryStaysAfterItsName) {
  const uint64_t timestamp = now();
  publish("q", kManifest, signedBy(*keyA_, timestamp));
  // The signature stored elsewhere has timestamp + 1, so the state file shows which of the two
  // signatures was checked.
  site_.write(u"signatures/q.minisig", signedBy(*keyA_, timestamp + 1));
  nginx_.start(site_.path());

  const UpdaterResult query = updater_.run({argumentFor(domain(), "/q/m.json?release=7", {&*keyA_}, "")});
  ASSERT_GE(fromFirstRequest(query).size(), 3u);
  // The query stays after the signature's name, following .minisig.
  EXPECT_EQ(fromFirstRequest(query)[2], "Requesting... http://" + domain() + "/q/m.json.minisig?release=7");
  // timestamp, not timestamp + 1, shows that the signature beside the manifest was used.
  EXPECT_EQ(readFile(statePath()), std::to_string(timestamp) + "\n");

  fs::remove_all(updater_.path() / "_logs");
  const UpdaterResult elsewhere =
      updater_.run({argumentFor(domain(), "/q/m.json", {&*keyA_}, ",\"signaturePathAndQuery\":\"/signatures/q.minisig\"")});
  ASSERT_GE(fromFirstRequest(elsewhere).size(), 5u);
  EXPECT_EQ(fromFirstRequest(elsewhere)[2], "Requesting... http://" + domain() + "/signatures/q.minisig");
  EXPECT_TRUE(fromFirstRequest(elsewhere)[4].starts_with("Verified the signature of key " + keyA_->id));
  EXPECT_EQ(readFile(statePath()), std::to_string(timestamp + 1) + "\n");
}

TEST_F(SignedManifest, WithoutPublicKeysNoSignatureIsAskedFor) {
  // The served manifest has an extra space, so this signature would be refused if it were checked
  // at all.
  publish("plain", "{\"files\":[] }\n", signedBy(*keyA_, now()));  // a signature that would not match
  nginx_.start(site_.path());
  const UpdaterResult result =
      updater_.run({percentEncoded(R"({"domains":[")" + domain() + R"("],"pathAndQuery":"/plain/m.json"})")});
  EXPECT_EQ(fromFirstRequest(result), (std::vector<std::string>{"Requesting... http://" + domain() + "/plain/m.json",
                                                                "HTTP Response Status (200 OK)", "Nothing to update!", kEnd}));
  // No verification ran, so no timestamp was stored.
  EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(SignedManifest, NoUsableKeyRefusesEveryManifest) {
  publish("any", kManifest, signedBy(*keyA_, now()));
  nginx_.start(site_.path());
  const UpdaterResult result = updater_.run(
      {percentEncoded(R"({"domains":[")" + domain() + R"("],"pathAndQuery":"/any/m.json","publicKeys":["not a key"]})")});
  // The last four log lines: the ignored key, an empty key list, and the refusal.
  const std::vector<std::string> tail(result.logLines.end() - 4, result.logLines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Ignored an invalid public key. not a key", "publicKeys: ",
                                            "Refused every manifest (no valid public key).", kEnd}));
}

// OrxShare writing a manifest for nginx with its signature: minisign verifies it, and so does the updater.
TEST_F(SignedManifest, OrxSharePrintsASignedManifestBesideItsSignature) {
  ShareFolder share;
  share.folder.write(u"bin/tool", "tool");
  const std::string output = (site_.path() / "printed" / "m.json").string();
  fs::create_directories(site_.path() / "printed");
  // --output writes the manifest to a file, and the signing key makes OrxShare write the signature
  // beside it.
  ChildProcess print({share.program(), "--signing-key", keyA_->secret, "--print-manifest", "--output", output});
  ASSERT_EQ(print.finish(), 0) << print.output();
  EXPECT_NE(readFile(output).find(hexSha1("tool")), std::string::npos);
  // minisign verifies the printed manifest on its own, apart from the updater.
  EXPECT_EQ(run("minisign -V -p " + keyA_->publicFile + " -m " + output), 0);
  // The trusted comment names the output file's own name and marks the signature as prehashed.
  EXPECT_NE(readFile(output + ".minisig").find("\tfile:m.json\thashed\n"), std::string::npos);

  nginx_.start(site_.path());
  const UpdaterResult result = updater_.run({argumentFor(domain(), "/printed/m.json", {&*keyA_}, "")});
  const std::vector<std::string> lines = fromFirstRequest(result);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[4].starts_with("Verified the signature of key " + keyA_->id + ". timestamp:")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(" file:m.json hashed")) << lines[4];
}

TEST_F(SignedManifest, OrxShareRefusesAKeyItWouldShareOrCannotUse) {
  ShareFolder share;
  // A secret key copied into the folder OrxShare would share.
  const std::string inside = (share.folder.path() / "release.key").string();
  fs::copy_file(keyA_->secret, inside);
  std::string locked = readFile(keyA_->secret);
  locked.replace(locked.find("RWQAAEIy"), 8, "RWRTY0Iy");  // the scrypt KDF of a key with a password
  TempDir lockedFolder;
  lockedFolder.write(u"locked.key", locked);
  const std::string out = (site_.path() / "out.json").string();
  // exitCode 0 goes with an empty message, which find always matches at position 0, so that case
  // checks only the status.
  const struct {
    std::vector<std::string> arguments;
    std::string settings;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"--signing-key", inside, "--print-manifest", "--output", out}, "", 2,
       "OrxShare: the signing key " + inside + " lies in the shared folder, where anyone on the LAN could fetch it: keep "
       "it outside, or list \"release.key\" in \"exclude\"."},
      {{"--print-manifest", "--output", out}, R"({"signingKey":"release.key"})", 2, "lies in the shared folder"},
      {{"--print-manifest", "--output", out}, R"({"signingKey":"release.key","exclude":["release.key"]})", 0, ""},
      {{"--signing-key", (lockedFolder.path() / "locked.key").string(), "--print-manifest", "--output", out}, "", 2,
       "the key is protected by a password (make one without: minisign -G -W)."},
      {{"--signing-key", keyA_->publicFile, "--print-manifest", "--output", out}, "", 2, "not a minisign secret key file."},
      {{"--signing-key", keyA_->secret, "--print-manifest"}, "", 2,
       "OrxShare: a signed manifest needs --output FILE, for its signature to go beside it."},
      {{"--output", out}, "", 2, "OrxShare: --output goes with --print-manifest. See OrxShare --help."},
  };
  // As in the other table, the settings file is cleared before each case.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message);
    fs::remove(share.folder.path() / "OrxShare.json");
    if (!test.settings.empty()) share.folder.write(u"OrxShare.json", test.settings);
    std::vector<std::string> command = {share.program()};
    command.insert(command.end(), test.arguments.begin(), test.arguments.end());
    ChildProcess process(command);
    EXPECT_EQ(process.finish(), test.exitCode) << process.output();
    EXPECT_NE(process.output().find(test.message), std::string::npos) << process.output();
  }
}

}  // namespace

namespace {

// Fetches url from host k with the updater's user agent until its body holds every one of texts;
// returns the body, or what came last after a minute.
std::string fetchUntil(const TestHosts& hosts, int k, const std::string& url, const std::vector<std::string>& texts) {
  std::string body;
  const auto holdsAll = [&] {
    return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) { return body.find(text) != std::string::npos; });
  };
  // Up to 120 tries, half a second apart; with no texts to look for, the first non-empty body ends
  // the loop.
  for (int attempt = 0; attempt < 120 && (body.empty() || !holdsAll()); ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ChildProcess curl(hosts.onHost(k, {"curl", "-s", "-A", "wHttpClient", url}));
    curl.finish();
    body = curl.output();
  }
  return body;
}

// Host 3 is the update server: OrxShare signing its "/GetHashes" with the release key. Host 2 answers
// for an update server too, with that manifest changed in one file's digest and the genuine signature.
// The updater on host 1 asks them in random order: a run that asked host 2 first refuses its manifest
// and installs host 3's release.
TEST(SignedManifestOnALan, ATamperedManifestIsRefusedAndTheNextDomainsSignedReleaseIsInstalled) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  if (run("command -v minisign") != 0) GTEST_SKIP() << "needs minisign";
  TestHosts hosts(3, "orxsig");
  TempDir keys;
  // The release key, made in its own folder outside the shared one.
  const KeyPair key(keys, "release");
  ShareFolder release;
  // A 100000-byte file next to a short one, so the install has to carry more than a few bytes.
  const std::string app = "the release's program", data(100000, 'd');
  release.folder.write(u"app.txt", app);
  release.folder.write(u"lib/data.bin", data);
  // Host 3 serves on port 8011 and signs /GetHashes with the release key; its signature is served
  // at /GetHashes.minisig.
  ChildProcess server(hosts.onHost(3, {release.program(), "--port", "8011", "--signing-key", key.secret}));
  ASSERT_TRUE(server.waitForOutput("[wHttpShare] Bound(UDP). 10.77.0.3:8011")) << server.output();

  // Waits until the manifest lists both digests, since OrxShare hashes the files after it starts.
  const std::string manifest = fetchUntil(hosts, 1, "http://10.77.0.3:8011/GetHashes", {hexSha1(app), hexSha1(data)});
  const std::string signature = fetchUntil(hosts, 1, "http://10.77.0.3:8011/GetHashes.minisig", {"trusted comment: "});
  ASSERT_NE(manifest.find(hexSha1(data)), std::string::npos) << manifest;
  TempDir forged;
  // The forged manifest differs only in the app file's digest but keeps the genuine signature, so
  // its signature check must fail.
  forged.write(u"GetHashes", substituted(manifest, hexSha1(app), hexSha1("another program")));
  forged.write(u"GetHashes.minisig", signature);
  // Python's http.server serves the two forged files as plain files, on the same port at host 2's
  // address.
  ChildProcess forger(hosts.onHost(2, {"python3", "-u", "-m", "http.server", "8011", "--bind", "10.77.0.2", "--directory",
                                       forged.path().string()}));
  // -u unbuffers Python's output, so the readiness line reaches the pipe.
  ASSERT_TRUE(forger.waitForOutput("Serving HTTP")) << forger.output();

  // Both servers are listed as domains; the existing comment above the test says the updater asks
  // them in random order.
  const std::string argument = percentEncoded(R"({"domains":["10.77.0.2:8011","10.77.0.3:8011"],"pathAndQuery":"/GetHashes",)"
                                              R"("publicKeys":[")" + key.publicKey + R"("]})");
  const std::string refusal = "Refused the manifest (the signature does not match). http://10.77.0.2:8011/GetHashes";
  bool refusedFirst = false;
  // Each try installs into a fresh folder; whichever server it asked first, it must end up with
  // host 3's verified release. The loop stops once a run has asked the forged server first.
  for (int attempt = 0; attempt < 30 && !refusedFirst; ++attempt) {
    TempDir installed;
    fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxUpdater", installed.path() / "OrxUpdater");
    ChildProcess update(hosts.onHost(1, {(installed.path() / "OrxUpdater").string(), argument}));
    update.finish();
    const std::string& log = update.output();
    EXPECT_NE(log.find("Verified the signature of key " + key.id + ". timestamp:"), std::string::npos) << log;
    EXPECT_EQ(readFile(installed.path() / "app.txt"), app) << log;
    // EXPECT_TRUE on == keeps the 100000-byte content out of a failure message, which shows the
    // log instead.
    EXPECT_TRUE(readFile(installed.path() / "lib" / "data.bin") == data) << log;
    refusedFirst = log.find(refusal) != std::string::npos;
  }
  // Fails if none of the 30 runs asked host 2 first, which leaves the refusal untested.
  EXPECT_TRUE(refusedFirst) << "no run asked the forged server first";
  server.signal(SIGTERM);
  EXPECT_EQ(server.finish(), 0) << server.output();
}

}  // namespace
