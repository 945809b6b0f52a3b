// The update plan from a manifest and a real program folder, and the record of peers' offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
const std::string kHello = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";

std::string entry(const std::string& name, const std::string& hash, const std::string& size) {
  return R"({"n":")" + name + R"(","h":")" + hash + R"(","s":)" + size + "}";
}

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
  ModuleDirectory = folder.file(u"");
  std::string manifest = R"({"files":[)";
  for (size_t i = 0; i < files.size(); ++i) manifest += (i ? "," : "") + files[i];
  const auto parsed = parseObject(fromUtf8(manifest + "]}"));
  UpdatePlan.clear();
  startLogger(u"OrxUpdater");
  planUpdate(*parsed);
  stopLogger();
  std::vector<Planned> planned;
  for (const wHttpShare::FileInfo& record : UpdatePlan) planned.push_back({record.path, toUtf8(toHex(record.hash)), record.size});
  UpdatePlan.clear();
  return {planned, logMessages(folder.path())};
}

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
  for (const auto& test : cases) {
    EXPECT_EQ(plan({test.entry}).first, test.planned) << test.name;
  }
}

TEST(UpdatePlan, KeepsManifestOrderWhenManyFilesAreHashedAtOnce) {
  std::vector<std::string> files;
  std::vector<Planned> expected;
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
                            "a/../../x", "a\\\\..\\\\..\\\\x", "..", ".", "a/..", ""};
  for (const char* name : escaping) {
    const auto [planned, log] = plan({entry(name, kAbc, "3")});
    EXPECT_TRUE(planned.empty()) << name;
    const std::string unescaped = toUtf8(parseObject(fromUtf8(R"({"n":")" + std::string(name) + "\"}"))->getString(u"n"));
    EXPECT_EQ(log, std::vector<std::string>{"Skipped a file outside the program folder. " + unescaped}) << name;
  }
  const auto [planned, log] = plan({entry("a/../new.txt", kAbc, "3"), entry("./b//c.txt", kAbc, "3")});
  EXPECT_EQ(planned, (std::vector<Planned>{{native(u"a/../new.txt"), kAbc, 3}, {native(u"./b//c.txt"), kAbc, 3}}));
  EXPECT_TRUE(log.empty());
}

TEST(UpdatePlan, EachPeerIsRecordedOncePerDigest) {
  const auto peer = [](uint32_t address) { return wSockaddrIn{kFamilyIPv4, networkOrder(1011), address}; };
  wHttpShare::FileInfo first{{1, 2, 3}, u"", 10};
  wHttpShare::FileInfo second{{1, 2}, u"", 10};
  const wSockaddrIn a = peer(0x0100000A), b = peer(0x0200000A);
  for (const auto& [offer, from] : {std::pair{first, a}, {first, b}, {first, a}, {second, a}}) {
    wHttpShare::FileInfo copy = offer;
    recordOffer(copy, &from);
  }
  ASSERT_EQ(PeerOffers.byDigest.size(), 2u);
  EXPECT_EQ(PeerOffers.byDigest.begin()->first, second.hash);  // a prefix orders first
  const std::vector<wSockaddrIn>& peers = PeerOffers.byDigest[first.hash];
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(std::memcmp(&peers[0], &a, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&peers[1], &b, sizeof b), 0);
  PeerOffers.byDigest.clear();
}

}  // namespace
