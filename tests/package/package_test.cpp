// The Debian package as a machine receives it: made by CPack from this build, read with dpkg-deb, unpacked
// with dpkg -x into roots of its own, and its programs run from there (OrxShare serving one unpacked
// installation, OrxUpdater of another bringing itself up to date from it); and its maintainer scripts
// run by dpkg in a throwaway copy of this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "tests/common/engine_environment.h"
#include "tests/common/log_reader.h"
#include "tests/common/loopback.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int code;
  std::string output;  // standard output and error
};

Outcome shell(const std::string& command) {
  ChildProcess child({"/bin/sh", "-c", command});
  const int code = child.finish();
  return {code, child.output()};
}

// The package of this build, made once per test program; a run of this program in a private network
// reuses its parent's, named by ORX_PACKAGE.
const fs::path& package() {
  static const TempDir folder;
  static const fs::path deb = [] {
    if (const char* made = std::getenv("ORX_PACKAGE")) return fs::path(made);
    const Outcome cpack = shell("cpack -G DEB --config " ORX_CPACK_CONFIG " -B " + folder.path().string());
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().extension() == ".deb") return entry.path();
    }
    ADD_FAILURE() << "CPack made no .deb:\n" << cpack.output;
    return fs::path();
  }();
  return deb;
}

// The package unpacked into a root of its own, as dpkg lays it out on a machine.
class UnpackedRoot {
public:
  UnpackedRoot() {
    const Outcome unpack = shell("dpkg -x " + package().string() + " " + root_.path().string());
    EXPECT_EQ(unpack.code, 0) << unpack.output;
  }
  fs::path path(const std::string& absolute) const { return root_.path() / absolute.substr(1); }
  void write(const std::string& absolute, std::string_view bytes) const {
    root_.write(fromUtf8(absolute.substr(1)), bytes);
  }
  std::string program(const std::string& name) const { return path("/opt/orx/" + name).string(); }
  std::string settings() const { return path("/etc/orx/OrxShare.json").string(); }
  // The unit's ExecStart, every absolute path in it taken inside the root.
  std::string unitCommand() const {
    std::istringstream unit(readFile(path("/lib/systemd/system/OrxShare.service")));
    std::string command;
    for (std::string line; std::getline(unit, line);) {
      if (!line.starts_with("ExecStart=")) continue;
      std::istringstream words(line.substr(line.find('=') + 1));
      for (std::string word; words >> word;) {
        command.append(" ").append(word.starts_with('/') ? path(word).string() : word);
      }
    }
    return command;
  }

private:
  TempDir root_;
};

// Every file below folder but the logs, by relative path, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const fs::path relative = entry.path().lexically_relative(folder);
    // The programs' logs and the updater's own state (its run lock) are no part of a release.
    const fs::path top = *relative.begin();
    if (entry.is_regular_file() && top != "_logs" && top != "_state") files[relative.string()] = readFile(entry.path());
  }
  return files;
}

TEST(Package, NamesItsDependenciesItsScriptsAndItsSettingsAsConfiguration) {
  ASSERT_FALSE(package().empty());
  const std::string deb = package().string();
  const Outcome fields = shell("dpkg-deb -f " + deb + " Package Depends");
  ASSERT_EQ(fields.code, 0) << fields.output;
  EXPECT_NE(fields.output.find("Package: orxupdater\n"), std::string::npos) << fields.output;
  // dpkg-shlibdeps' libraries of the programs, and adduser for postinst.
  for (const char* dependency : {"libc6 (>=", "libstdc++6 (>=", "libfmt", "zlib1g (>=", "adduser"}) {
    EXPECT_NE(fields.output.find(dependency), std::string::npos) << dependency << "\n" << fields.output;
  }

  TempDir control;
  const Outcome extract = shell("dpkg-deb -e " + deb + " " + (control.path() / "DEBIAN").string());
  ASSERT_EQ(extract.code, 0) << extract.output;
  EXPECT_EQ(readFile(control.path() / "DEBIAN" / "conffiles"), "/etc/orx/OrxShare.json\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const fs::path path = control.path() / "DEBIAN" / script;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << script;
    EXPECT_EQ(status.st_mode & 07777, 0755u) << script;
    const Outcome syntax = shell("sh -n " + path.string());
    EXPECT_EQ(syntax.code, 0) << script << "\n" << syntax.output;
  }
}

TEST(Package, HoldsTheTwoProgramsTheUnitAndTheSettingsOwnedByRoot) {
  ASSERT_FALSE(package().empty());
  const Outcome listing = shell("dpkg-deb -c " + package().string());
  ASSERT_EQ(listing.code, 0) << listing.output;
  std::map<std::string, std::string> files;  // path -> "mode owner"
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    if (!mode.starts_with('d')) files[path] = mode + " " + owner;
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"./etc/orx/OrxShare.json", "-rw-r--r-- root/root"},
                       {"./lib/systemd/system/OrxShare.service", "-rw-r--r-- root/root"},
                       {"./opt/orx/OrxShare", "-rwxr-xr-x root/root"},
                       {"./opt/orx/OrxUpdater", "-rwxr-xr-x root/root"},
                   }))
      << listing.output;
}

TEST(Package, ItsUnitPassesSystemdsChecks) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs systemd-analyze";
  const UnpackedRoot root;
  // The targets the unit is ordered against, from this machine's systemd, beside the package's unit.
  const std::string units = root.path("/lib/systemd/system").string();
  ASSERT_EQ(shell("cp -an /lib/systemd/system/. " + units).code, 0);
  const Outcome verify = shell("systemd-analyze verify --root=" + root.path("/").string() + " " +
                           root.path("/lib/systemd/system/OrxShare.service").string());
  EXPECT_EQ(verify.code, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
}

TEST(Package, ItsProgramsRunFromTheUnpackedRoot) {
  const UnpackedRoot root;
  const Outcome help = shell(root.program("OrxShare") + " --help");
  EXPECT_EQ(help.code, 0) << help.output;
  EXPECT_NE(help.output.find("Usage: OrxShare [--port N]"), std::string::npos) << help.output;

  // The unit's command line, in the root: the settings it names are valid and live outside the shared
  // folder, which holds only the programs.
  const Outcome names = shell(root.unitCommand() + " --print-manifest | python3 -c \"import json,sys; "
                              "print(sorted(f['n'] for f in json.load(sys.stdin)['files']))\"");
  EXPECT_EQ(names.code, 0) << names.output;
  EXPECT_EQ(names.output, "['OrxShare', 'OrxUpdater']\n");

  // Without an argument the updater exits at once and writes nothing.
  const Outcome updater = shell(root.program("OrxUpdater"));
  EXPECT_EQ(updater.code, 0) << updater.output;
  EXPECT_FALSE(fs::exists(root.path("/opt/orx/_logs")));
}

// The updater broadcasts its lookup, so the run takes a network of its own.
TEST(Package, UpdatesAnInstallationFromAPeerOfTheSamePackage) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for a private network";
  ASSERT_FALSE(package().empty());
  setenv("ORX_PACKAGE", package().c_str(), 1);
  runInNamespaces("--net", "ip link set lo up", "DISABLED_PackageInPrivateNetwork.*");
}

// dpkg installs, removes, purges and upgrades the package in a throwaway copy of this machine without
// systemd: the user, the log folder and the unit's enabled state are made and undone as the README says,
// and the fleet's files and the user outlive a purge.
TEST(Package, DpkgInstallsRemovesAndPurgesItWhereNoSystemdRuns) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root and unshare for a throwaway root";
  ASSERT_FALSE(package().empty());
  const std::string deb = "/tmp/" + package().filename().string();
  const std::string script = R"(
    wants=/etc/systemd/system/multi-user.target.wants/OrxShare.service
    dpkg -i )" + deb + R"( >/dev/null 2>&1 && echo installed
    getent passwd orxshare | cut -d: -f1,6,7
    stat -c '%n %U:%G %a' /opt/orx/_logs /opt/orx/_logs/OrxShare
    readlink $wants
    echo fleet >/opt/orx/app; echo log >/opt/orx/_logs/OrxShare/OrxShare.log
    dpkg -r orxupdater >/dev/null 2>&1 && echo removed
    readlink /etc/systemd/system/OrxShare.service
    dpkg -P orxupdater >/dev/null 2>&1 && echo purged
    ls /etc/systemd/system/OrxShare.service $wants /etc/orx 2>&1 | wc -l
    find /opt/orx | sort
    getent passwd orxshare | cut -d: -f1
    dpkg -i )" + deb + R"( >/dev/null 2>&1 && systemctl disable OrxShare.service 2>/dev/null
    dpkg -i )" + deb + R"( >/dev/null 2>&1 && echo upgraded
    readlink $wants || echo still disabled
  )";
  const TempDir folder;
  ChildProcess run({std::string(ORX_SOURCE_DIR) + "/tests/package/throwaway-root", folder.path().string(),
                    package().string(), script});
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(run.output(),
            "installed\n"
            "orxshare:/nonexistent:/usr/sbin/nologin\n"
            "/opt/orx/_logs root:root 755\n"
            "/opt/orx/_logs/OrxShare orxshare:orxshare 755\n"
            "/lib/systemd/system/OrxShare.service\n"
            "removed\n"
            "/dev/null\n"
            "purged\n"
            "3\n"
            "/opt/orx\n/opt/orx/_logs\n/opt/orx/_logs/OrxShare\n/opt/orx/_logs/OrxShare/OrxShare.log\n/opt/orx/app\n"
            "orxshare\n"
            "upgraded\n"
            "still disabled\n");
}

// Polls the share's manifest until it lists every digest.
bool listsDigests(uint16_t port, const std::vector<std::string>& digests) {
  const std::string curl = "curl -s -A wHttpClient http://127.0.0.1:" + std::to_string(port) + "/GetHashes";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string manifest = shell(curl).output;
    bool all = true;
    for (const std::string& digest : digests) all = all && manifest.find(digest) != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(DISABLED_PackageInPrivateNetwork, UpdatesAnInstallationFromAnUnpackedPeer) {
  const UnpackedRoot release, installed;
  const std::string tool(150000, 't'), one = "one, new";
  release.write("/opt/orx/bin/tool", tool);
  release.write("/opt/orx/data/one.txt", one);
  installed.write("/opt/orx/data/one.txt", "one, old");

  const uint16_t port = loopback::freePort();
  ChildProcess share({release.program("OrxShare"), "--port", std::to_string(port), "--settings", release.settings()});
  ASSERT_TRUE(share.waitForOutput("on port " + std::to_string(port) + ".")) << share.output();
  ASSERT_TRUE(listsDigests(port, {hexSha1(tool), hexSha1(one)})) << share.output();

  const std::string argument =
      R"({"domains":["127.0.0.1:)" + std::to_string(port) + R"("],"pathAndQuery":"/GetHashes"})";
  ChildProcess update({installed.program("OrxUpdater"), argument});
  EXPECT_EQ(update.finish(), 0) << update.output();
  EXPECT_EQ(filesBelow(installed.path("/opt/orx")), filesBelow(release.path("/opt/orx"))) << update.output();
  const std::vector<std::string> log = logMessages(installed.path("/opt/orx"));
  EXPECT_EQ(std::count(log.begin(), log.end(), "Replaced. " + installed.program("data/one.txt")), 1) << update.output();

  share.signal(SIGTERM);
  EXPECT_EQ(share.finish(), 0) << share.output();
}

}  // namespace
