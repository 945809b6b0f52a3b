// The update plan from a manifest and a real program folder, and the record of peers' offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/update_plan.h"
#include "json/json.h"
#include "support/files.h"
#include "support/logger.h"
#include "support/text.h"
#include "tests/common/log_reader.h"
#include "tests/common/temp_dir.h"

namespace {

// The SHA-1 of "abc" and of "hello", as a manifest writes them.
const std::string kAbc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
// This digest is written in lower case, while the plan's digests come back upper-case through
// toHex, as the expected "AAF4..." texts show.
const std::string kHello = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";

// Pastes the name and digest into JSON as they are, so backslashes must already be JSON-escaped.
// The size goes in unquoted, so "3.9" and "-5" reach the parser as numbers.
std::string entry(const std::string& name, const std::string& hash, const std::string& size) {
  return R"({"n":")" + name + R"(","h":")" + hash + R"(","s":)" + size + "}";
}

// A plan record that can be compared, with its digest held as hex text.
struct Planned {
  std::u16string path;
  std::string hash;
  uint64_t size;
  bool operator==(const Planned&) const = default;
};

// Plans the manifest's files against a program folder holding "abc" at a/abc.txt and hello.txt, and a
// folder "dir"; returns the plan and the log.
std::pair<std::vector<Planned>, std::vector<std::string>> plan(const std::vector<std::string>& files) {
  TempDir folder;
  folder.write(u"a/abc.txt", "abc");
  folder.write(u"hello.txt", "hello");
  folder.write(u"dir/inside", "x");
  // The plan is made against the global ModuleDirectory, which is pointed at this test folder.
  ModuleDirectory = folder.file(u"");
  std::string manifest = R"({"files":[)";
  for (size_t i = 0; i < files.size(); ++i) manifest += (i ? "," : "") + files[i];
  const auto parsed = parseObject(fromUtf8(manifest + "]}"));
  // UpdatePlan is global, so it is cleared before planning and again afterwards; otherwise cases
  // would pile up across calls.
  UpdatePlan.clear();
  // The logger runs only around planUpdate, so the returned log holds only the lines that planning
  // wrote.
  startLogger(u"OrxUpdater");
  planUpdate(*parsed);
  stopLogger();
  std::vector<Planned> planned;
  for (const wHttpShare::FileInfo& record : UpdatePlan) planned.push_back({record.path, toUtf8(toHex(record.hash)), record.size});
  UpdatePlan.clear();
  return {planned, logMessages(folder.path())};
}

// The plan holds paths with the platform separator, so expected paths are converted from "/".
std::u16string native(std::u16string path) {
  std::replace(path.begin(), path.end(), u'/', kPathSeparator);
  return path;
}

TEST(UpdatePlan, PlansEveryFileThatDiffersInSizeOrDigest) {
  const std::string upperAbc = kAbc;
  std::string lowerHello = kHello;
  const struct {
    const char* name;
    std::string entry;
    std::vector<Planned> planned;
  } cases[] = {
      {"matching, upper-case digest", entry("a/abc.txt", kAbc, "3"), {}},
      {"matching, lower-case digest", entry("hello.txt", kHello, "5"), {}},
      {"Windows separators", entry("a\\\\abc.txt", kAbc, "3"), {}},
      {"missing", entry("new/file.bin", kAbc, "3"), {{native(u"new/file.bin"), kAbc, 3}}},
      {"folder in place of the file", entry("dir", kAbc, "3"), {{u"dir", kAbc, 3}}},
      {"wrong size", entry("a/abc.txt", kAbc, "4"), {{native(u"a/abc.txt"), kAbc, 4}}},
      {"other digest", entry("hello.txt", kAbc, "5"), {{u"hello.txt", kAbc, 5}}},
      {"39 digits", entry("a/abc.txt", kAbc.substr(0, 39), "3"), {{native(u"a/abc.txt"), kAbc.substr(0, 38), 3}}},
      {"size absent reads as 0", R"({"n":"hello.txt","h":")" + kHello + R"("})", {{u"hello.txt", "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D", 0}}},
      {"negative size reads as 0", entry("hello.txt", kHello, "-5"), {{u"hello.txt", "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D", 0}}},
      {"size truncated", entry("a/abc.txt", kAbc, "3.9"), {}},
      {"no name", R"({"h":")" + kAbc + R"(","s":3})", {}},
      {"digest not a string", R"({"n":"x","h":5,"s":3})", {}},
      {"not an object", R"("a/abc.txt")", {}},
  };
  // Each case is planned on its own against a fresh folder. For example, the 39-digit digest comes
  // back as its first 38 digits and, because it no longer matches, a/abc.txt is planned.
  for (const auto& test : cases) {
    EXPECT_EQ(plan({test.entry}).first, test.planned) << test.name;
  }
}

TEST(UpdatePlan, KeepsManifestOrderWhenManyFilesAreHashedAtOnce) {
  std::vector<std::string> files;
  std::vector<Planned> expected;
  // Every third entry (i = 0, 3, …, 198, which is 67 of them) names hello.txt with its real digest
  // and size and is left out. The other 133 are missing and must appear in the order the manifest
  // gives them.
  for (int i = 0; i < 200; ++i) {
    const bool same = i % 3 == 0;
    const std::string name = same ? "hello.txt" : "missing" + std::to_string(i);
    files.push_back(entry(name, kHello, "5"));
    if (!same) expected.push_back({fromUtf8(name), "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D", 5});
  }
  EXPECT_EQ(plan(files).first, expected);
}

TEST(UpdatePlan, NamesThatLeaveTheProgramFolderAreSkippedWithALogLine) {
  const char* escaping[] = {"/etc/passwd", R"(\\\\server\\share\\x)", "C:\\\\Windows\\\\x.dll", "c:x", "../x",
                            "a/../../x", "a\\\\..\\\\..\\\\x", "..", ".", "a/..", "", "_update/x",
                            "./_logs/today.log", "_state/lock", "a/../_update"};
  // Each of these names must plan nothing and write exactly one log line.
  for (const char* name : escaping) {
    const auto [planned, log] = plan({entry(name, kAbc, "3")});
    EXPECT_TRUE(planned.empty()) << name;
    // The log line holds the name after JSON unescaping, so the same parser is used to recover it;
    // for example, C:\\\\Windows in the source becomes C:\Windows.
    const std::string unescaped = toUtf8(parseObject(fromUtf8(R"({"n":")" + std::string(name) + "\"}"))->getString(u"n"));
    EXPECT_EQ(log, std::vector<std::string>{"Skipped a file outside the program folder. " + unescaped}) << name;
  }
  // Names that stay inside the folder are normalised rather than refused: "a/../new.txt" becomes
  // new.txt and "./b//c.txt" becomes b/c.txt, with no log line.
  const auto [planned, log] = plan({entry("a/../new.txt", kAbc, "3"), entry("./b//c.txt", kAbc, "3")});
  EXPECT_EQ(planned, (std::vector<Planned>{{u"new.txt", kAbc, 3}, {native(u"b/c.txt"), kAbc, 3}}));
  EXPECT_TRUE(log.empty());
}

// Names are taken the way the file system takes them, so that one file is never planned twice: the
// first of two names with the same content is kept, and two contents for one file refuse the manifest.
TEST(UpdatePlan, NamesOfOneFileAreOneEntry) {
  const bool windows = kPathSeparator == u'\\';
  const struct {
    std::u16string name;
    std::u16string normalised;  // "" when it names no file inside the folder
  } names[] = {
      {u"a/b.txt", u"a/b.txt"},         {u"./a//b.txt", u"a/b.txt"},      {u"a/./b.txt", u"a/b.txt"},
      {u"x/../a/b.txt", u"a/b.txt"},    {u"a\\b.txt", u"a/b.txt"},       {u"a/b.txt/", u"a/b.txt"},
      {u"a/b.txt.", windows ? u"a/b.txt" : u"a/b.txt."},                   {u"a /b.txt", windows ? u"a/b.txt" : u"a /b.txt"},
      {u"_Update/x", windows ? u"" : u"_Update/x"},                        {u"a/...", windows ? u"a" : u"a/..."},
  };
  for (const auto& test : names) {
    // relativePathInside returns no value for a name outside the folder, shown here as "".
    const std::optional<std::u16string> normalised = relativePathInside(test.name);
    EXPECT_EQ(normalised.value_or(u""), native(test.normalised)) << toUtf8(test.name);
  }
  // pathKey folds case only on Windows, where the file system treats these two names as one file.
  EXPECT_EQ(pathKey(native(u"A/B.txt")) == pathKey(native(u"a/b.TXT")), windows);

  const std::string other = "0000000000000000000000000000000000000000";
  // Two spellings of one file with the same content give one entry under the first spelling, with
  // no log line.
  const auto [same, sameLog] = plan({entry("new/x.bin", kAbc, "3"), entry("./new//x.bin", kAbc, "3")});
  EXPECT_EQ(same, (std::vector<Planned>{{native(u"new/x.bin"), kAbc, 3}}));
  EXPECT_TRUE(sameLog.empty());
  // hello.txt and ./hello.txt with different digests refuse the whole manifest. new/y.bin is not
  // planned either, and one log line names both normalised names.
  const auto [clash, clashLog] = plan({entry("hello.txt", kAbc, "3"), entry("new/y.bin", kAbc, "3"),
                                       entry("./hello.txt", other, "3")});
  EXPECT_TRUE(clash.empty());
  EXPECT_EQ(clashLog, std::vector<std::string>{"Refused a manifest that names one file twice with different contents. "
                                               "hello.txt hello.txt"});
  // These names differ only in case: on Windows they are one file with sizes 3 and 4, which
  // refuses the manifest; elsewhere they are two files.
  const auto [cased, casedLog] = plan({entry("new/Y.bin", kAbc, "3"), entry("new/y.bin", kAbc, "4")});
  EXPECT_EQ(cased.size(), windows ? 0u : 2u);
}

TEST(UpdatePlan, EachPeerIsRecordedOncePerDigest) {
  // Builds an IPv4 peer on port 1011, with the port in network byte order.
  const auto peer = [](uint32_t address) { return wSockaddrIn{kFamilyIPv4, networkOrder(1011), address}; };
  wHttpShare::FileInfo first{{1, 2, 3}, u"", 10};
  wHttpShare::FileInfo second{{1, 2}, u"", 10};
  const wSockaddrIn a = peer(0x0100000A), b = peer(0x0200000A);
  // Peer a offers the first digest twice; its second offer must not add a second record.
  for (const auto& [offer, from] : {std::pair{first, a}, {first, b}, {first, a}, {second, a}}) {
    // The offer is copied into a mutable record before it is passed to recordOffer.
    wHttpShare::FileInfo copy = offer;
    recordOffer(copy, &from);
  }
  ASSERT_EQ(PeerOffers.byDigest.size(), 2u);
  EXPECT_EQ(PeerOffers.byDigest.begin()->first, second.hash);  // a prefix orders first
  const std::vector<wSockaddrIn>& peers = PeerOffers.byDigest[first.hash];
  ASSERT_EQ(peers.size(), 2u);
  // The peers of a digest keep the order of their first offers: a, then b.
  EXPECT_EQ(std::memcmp(&peers[0], &a, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&peers[1], &b, sizeof b), 0);
  // PeerOffers is global, so it is cleared for the tests that follow.
  PeerOffers.byDigest.clear();
}

}  // namespace
