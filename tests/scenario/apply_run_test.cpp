// Whole updater runs on a bad day: runs killed at every file-system step of an update (strace's fault
// injection sends SIGKILL at the Nth call of a system call), each followed by an ordinary run; two runs
// started together; and a power cut (the disk image of an ext4 installation on a loop device, copied
// right after a run, then mounted and compared). Every run broadcasts its lookup, so each runs in a
// network of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/control.h"
#include "support/text.h"
#include "tests/common/engine_environment.h"
#include "tests/common/init_script_service.h"
#include "tests/common/log_reader.h"
#include "tests/common/namespaces.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"
#include "tests/scenario/scenario_support.h"
#include "tests/scenario/updater_run.h"
#include "tests/common/wait_until.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// The installed release and the next one: one file changes, one moves into a new folder, one goes
// ("delete"), one is new, one stays; the launched program says it ran in "launched.txt".
const Tree kOld = {{"a.txt", "old a"}, {"sub/b.txt", "old b"}, {"c.txt", "old c"}, {"same.txt", "same"},
                   {"app.sh", "#!/bin/sh\necho ran >> launched.txt\n"}};
const Tree kNew = {{"a.txt", "new a, longer"}, {"sub/b.txt", "new b"}, {"d/e.txt", "new e"}, {"same.txt", "same"},
                   {"app.sh", "#!/bin/sh\necho ran >> launched.txt\n"}};

std::string manifestOf(const Tree& release, const std::string& actions) {
  std::string manifest = "{" + actions + R"("files":[)";
  for (const auto& [name, content] : release) {
    if (manifest.back() != '[') manifest += ',';
    manifest += fileEntry(name, content);
  }
  return manifest + "]}";
}

std::string argumentFor(const std::string& domain) {
  return percentEncoded(R"({"domains":[")" + domain + R"("],"pathAndQuery":"/manifest.json"})");
}

void install(const fs::path& folder, const Tree& release) {
  for (const auto& [name, content] : release) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << content;
  }
}

// The files of a folder that belong to no updater's own folder, with their content.
Tree installedTree(const fs::path& folder) {
  Tree tree;
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
    const std::string name = fs::relative(entry->path(), folder).string();
    if (name == "_update" || name == "_logs" || name == "_state") {
      entry.disable_recursion_pending();
      continue;
    }
    if (entry->is_regular_file() && name != "OrxUpdater" && name != "launched.txt") tree[name] = readFile(entry->path());
  }
  return tree;
}

// LeakSanitizer cannot work under ptrace: a sanitized updater run by strace ends in its fatal error.
bool isLeakChecked() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

bool straceInjects() {
  return std::system("strace -qq -o /dev/null -e inject=fsync:signal=KILL:when=1000 true >/dev/null 2>&1") == 0;
}

class DISABLED_ApplyInPrivateNetwork : public ::testing::Test {
protected:
  void serve(const Tree& release, const std::string& actions, std::string_view extraLocations = {}) {
    install(site_.path(), release);
    site_.write(u"manifest.json", manifestOf(release, actions));
    nginx_.start(site_.path(), extraLocations);
  }
  std::string domain() const { return "127.0.0.1:" + std::to_string(nginx_.port()); }

  TempDir site_;
  NginxServer nginx_;
};

// Killed at the Nth fsync, rename, unlink, mkdir or lock of its run, for every N the run reaches, an
// update is finished by the next ordinary run: the new release in place, the service running and the
// program launched.
TEST_F(DISABLED_ApplyInPrivateNetwork, ARunKilledAtAnyStepIsFinishedByTheNextRun) {
  if (!straceInjects()) GTEST_SKIP() << "needs strace with fault injection";
  if (isLeakChecked()) GTEST_SKIP() << "strace cannot run a leak-checked updater; the plain build runs this test";
  std::unique_ptr<InitScriptService> service;
  std::string actions = R"("delete":["c.txt"],"exe":"app.sh",)";
  if (InitScriptService::available()) {
    service = std::make_unique<InitScriptService>();
    const std::string name = toUtf8(service->name());
    actions += R"("stop":[")" + name + R"("],"start":[")" + name + R"("],)";
  }
  serve(kNew, actions);
  const std::string argument = argumentFor(domain());
  int killedRuns = 0;
  for (const char* call : {"fsync", "rename", "renameat", "unlink", "unlinkat", "mkdir", "mkdirat", "flock"}) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 200) << call << " never stopped being called";
      if (service) startService(service->name());
      UpdaterFolder updater;
      install(updater.path(), kOld);
      fs::permissions(updater.path() / "app.sh", static_cast<fs::perms>(0755));
      // Only the main thread, which runs the update, is traced: what the update starts (the service's
      // daemon, the launched program) is not waited for.
      const std::string killed = "cd '" + updater.path().string() + "' && timeout 60 strace -qq -o /dev/null " +
                                 "-e inject=" + call + ":signal=KILL:when=" + std::to_string(n) + " ./OrxUpdater " +
                                 argument + " >/dev/null 2>&1";
      const int status = std::system(killed.c_str());
      const bool wasKilled = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      if (wasKilled) ++killedRuns;
      updater.run({argument});
      const std::string where = std::string(call) + " #" + std::to_string(n);
      EXPECT_EQ(installedTree(updater.path()), kNew) << where;
      EXPECT_FALSE(fs::exists(updater.path() / "_update")) << where;
      // The launched program is not waited for: it may write its line after the run has ended.
      EXPECT_TRUE(waitUntil([&] { return !readFile(updater.path() / "launched.txt").empty(); })) << where;
      if (service) {
        EXPECT_NE(service->daemon(), 0u) << where;
      }
      if (testing::Test::HasFailure() || !wasKilled) break;
    }
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_GT(killedRuns, 20);
}

// Of two runs started together, the second says so in one line and changes nothing; the first runs
// its update whole, its files never truncated or deleted under it.
TEST_F(DISABLED_ApplyInPrivateNetwork, TwoRunsStartedTogetherDoNotMeet) {
  Tree release = kNew;
  release["big.bin"] = std::string(3 << 20, 'b');
  serve(release, R"("delete":["c.txt"],)", "limit_rate 2m;");
  UpdaterFolder updater;
  install(updater.path(), kOld);
  const std::string program = (updater.path() / "OrxUpdater").string();
  ChildProcess first({program, argumentFor(domain())});
  ASSERT_TRUE(first.waitForOutput("Downloading..."));
  const UpdaterResult second = updater.run({argumentFor(domain())});
  EXPECT_EQ(first.finish(), 0);
  const std::vector<std::string> log = logMessages(updater.path());
  EXPECT_EQ(std::count(log.begin(), log.end(), "Another update is running: this run ends without changing anything."),
            1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.starts_with("Requesting..."); }),
            1);
  EXPECT_EQ(installedTree(updater.path()), release);
  EXPECT_FALSE(fs::exists(updater.path() / "_update"));
}

// A mounted file system of its own on a loop device, unmounted when the object goes away.
class LoopMount {
public:
  LoopMount(const fs::path& image, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = std::system(("mount -o loop '" + image.string() + "' '" + at.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~LoopMount() { unmount(); }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  bool mounted() const { return mounted_; }
  void unmount() {
    if (mounted_) std::system(("umount -d '" + at_.string() + "'").c_str());
    mounted_ = false;
  }

private:
  fs::path at_;
  bool mounted_ = false;
};

// What the disk holds right after a run, with nothing written back since, is what a power cut leaves:
// the installation on it, once the file system's journal is replayed, is the new release whole, with
// the updater itself and no apply left to finish.
TEST_F(DISABLED_ApplyInPrivateNetwork, APowerCutRightAfterARunLeavesTheNewReleaseWhole) {
  const TempDir work;
  const fs::path image = work.path() / "disk.img", copy = work.path() / "copy.img";
  if (std::system(("truncate -s 64M '" + image.string() + "' && mkfs.ext4 -q '" + image.string() + "'").c_str()) != 0) {
    GTEST_SKIP() << "needs truncate and mkfs.ext4";
  }
  LoopMount disk(image, work.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device";
  serve(kNew, R"("delete":["c.txt"],)");
  const fs::path app = work.path() / "disk" / "app";
  install(app, kOld);
  const std::string updater = readFile(fs::path(ORX_BINARY_DIR) / "OrxUpdater");
  std::ofstream(app / "OrxUpdater", std::ios::binary) << updater;
  fs::permissions(app / "OrxUpdater", static_cast<fs::perms>(0755));
  ASSERT_EQ(std::system("sync"), 0);

  ASSERT_EQ(std::system(("'" + (app / "OrxUpdater").string() + "' " + argumentFor(domain()) + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("cp --sparse=always '" + image.string() + "' '" + copy.string() + "'").c_str()), 0);
  disk.unmount();

  LoopMount afterCut(copy, work.path() / "after");
  ASSERT_TRUE(afterCut.mounted());
  const fs::path left = work.path() / "after" / "app";
  EXPECT_EQ(installedTree(left), kNew);
  EXPECT_EQ(readFile(left / "OrxUpdater"), updater);
  EXPECT_FALSE(fs::exists(left / "_update" / "journal"));
}

}  // namespace

TEST(ApplyRun, InAPrivateNetwork) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for a private network";
  runInNamespaces("--net", "ip link set lo up", "DISABLED_ApplyInPrivateNetwork.*");
}
