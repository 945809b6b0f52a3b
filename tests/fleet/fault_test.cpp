// Faults in the middle of a fleet's update: a peer that dies while it sends a file, a server that stops
// answering half way, and a disk that fills up. The installation never holds a half-applied update or a
// corrupt file, the log names the file that failed, and the run after the fault is gone completes,
// fetching only what was not staged yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/common/engine_environment.h"
#include "tests/common/fleet.h"
#include "tests/common/log_reader.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"
#include "tests/fleet/releases.h"

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A fleet whose hosts hold release zero, each with its peer running, and release one on nginx.
struct ReleaseOneFleet {
  explicit ReleaseOneFleet(int hosts, std::string_view nginxLocations = {}) : fleet(hosts, "fleet", root.path()) {
    writeFolder(fleet.releaseFolder(), releaseOne());
    fleet.publish(ServerKind::nginx, {}, nginxLocations);
    for (int k = 1; k <= hosts; ++k) {
      writeFolder(fleet.installation(k), releaseZero());
      fleet.startPeer(k);
    }
  }
  TempDir root;
  Fleet fleet;
};

uint64_t bytesOf(const std::vector<ServedRequest>& requests, const std::string& target) {
  uint64_t bytes = 0;
  for (const ServedRequest& request : requests) bytes += request.target == target ? request.bytes : 0;
  return bytes;
}

std::vector<std::string> targetsOf(const std::vector<ServedRequest>& requests) {
  std::vector<std::string> targets;
  for (const ServedRequest& request : requests) targets.push_back(request.target);
  return targets;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// What a run must still ask the server for when the files of staged are staged: the manifest and every
// file of the release that differs from release zero and is not staged, sorted.
std::vector<std::string> notStaged(const Fleet& fleet, const Contents& release, const std::map<std::string, bool>& staged) {
  const Contents zero = releaseZero();
  std::vector<std::string> targets = {"/manifest.json"};
  for (const auto& [name, content] : release) {
    const auto old = zero.find(name);
    if ((old == zero.end() || old->second != content) && !staged.contains(digestOf(release, name))) {
      targets.push_back(fleet.targetOf(name));
    }
  }
  return sorted(targets);
}

// The staged files of digests, every one of them holding its content.
std::map<std::string, bool> verified(const std::vector<std::string>& digests) {
  std::map<std::string, bool> staged;
  for (const std::string& digest : digests) staged[digest] = true;
  return staged;
}

const std::string kBigSize = std::to_string(releaseOne().at("app/big.bin").size());

// Host 1 takes the release from the server; host 2 asks host 1 for it, and host 1's OrxShare is killed
// while it sends the first file. Host 1 sends slowly (a token bucket on its link, and small socket
// buffers so that the kernel cannot finish the file for the dead process).
TEST(FleetFault, APeerKilledWhileItSendsAFileIsLeftForTheServer) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  ReleaseOneFleet setup(2);
  Fleet& fleet = setup.fleet;
  const auto release = digestsOf(releaseOne());
  const std::string first = fleet.update(1);
  ASSERT_EQ(filesOf(fleet.installation(1)), release) << first;
  ASSERT_TRUE(fleet.peerServes(1, release));
  fleet.takeServed();

  run("ip netns exec fleet-h1 sysctl -q -w net.ipv4.tcp_wmem='4096 8192 16384'");
  run("ip netns exec fleet-h1 tc qdisc add dev eth0 root tbf rate 1mbit burst 16kb latency 1s");
  const std::string big = digestOf(releaseOne(), "app/big.bin");
  const fs::path partial = fleet.installation(2) / "_update" / fmt::format("{}.{}.part", big, kBigSize);
  const auto updater = fleet.startUpdate(2);
  std::error_code absent;
  ASSERT_TRUE(waitUntil([&] { return fs::file_size(partial, absent) > 0 && !absent; })) << updater->output();
  fleet.peer(1).signal(SIGKILL);
  const uint64_t sizeAtKill = fs::file_size(partial, absent);
  run("ip netns exec fleet-h1 tc qdisc del dev eth0 root");
  updater->finish();

  EXPECT_LT(sizeAtKill, releaseOne().at("app/big.bin").size());
  EXPECT_EQ(filesOf(fleet.installation(2)), release) << updater->output();
  EXPECT_EQ(filesOf(fleet.installation(1)), release);
  EXPECT_FALSE(fs::exists(fleet.installation(2) / "_update"));
  const std::vector<std::string> log = logMessages(fleet.installation(2));
  const size_t fromPeer = findLine(
      log, fmt::format("Downloading... http://10.77.0.1:1011/GetFile?hash={}&size={} (app/big.bin) ({} B)", big, kBigSize, kBigSize));
  // The stream that the kill cut short says so first.
  const size_t refused = findLine(log, "HTTP (200 OK) (Incorrect)", fromPeer);
  ASSERT_LT(refused, log.size()) << updater->output();
  EXPECT_TRUE(refused == fromPeer + 1 || log[fromPeer + 1].starts_with("Ended short. 10.77.0.1:1011 (")) << log[fromPeer + 1];
  EXPECT_LT(findLine(log, fmt::format("Downloading... http://10.77.0.3:8080/app/big.bin (app/big.bin) ({} B)", kBigSize), fromPeer),
            log.size());
  const auto served = targetsOf(fleet.takeServed());
  EXPECT_EQ(std::count(served.begin(), served.end(), "/app/big.bin"), 1);
}

// The server trickles lib/plugin.so and stops (SIGSTOP) once it has begun sending it: the run times out
// on that file and applies nothing, keeping what it staged before (files are taken in a random order).
// With the server back, the next run fetches only what was not staged.
TEST(FleetFault, AServerThatStopsAnsweringHalfWayChangesNothingAndTheNextRunFetchesTheRest) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  ReleaseOneFleet setup(1, "location = /lib/plugin.so { limit_rate 4k; }");
  Fleet& fleet = setup.fleet;
  const auto before = filesOf(fleet.installation(1));
  const Contents release = releaseOne();
  const std::string plugin = digestOf(release, "lib/plugin.so");
  const fs::path partial =
      fleet.installation(1) / "_update" / fmt::format("{}.{}.part", plugin, release.at("lib/plugin.so").size());
  const auto updater = fleet.startUpdate(1);
  std::error_code absent;
  ASSERT_TRUE(waitUntil([&] { return fs::file_size(partial, absent) > 0 && !absent; })) << updater->output();
  fleet.server().signal(SIGSTOP);
  updater->finish();

  EXPECT_EQ(filesOf(fleet.installation(1)), before) << updater->output();
  const std::map<std::string, bool> staged = stagedFiles(fleet.installation(1));
  EXPECT_FALSE(staged.contains(plugin));
  for (const auto& [name, whole] : staged) EXPECT_TRUE(whole) << name;
  const std::vector<std::string> log = logMessages(fleet.installation(1));
  EXPECT_LT(findLine(log, "Failed to download. " + plugin), log.size()) << updater->output();

  fleet.publish(ServerKind::nginx, {});
  fleet.takeServed();
  const std::string output = fleet.update(1);
  EXPECT_EQ(filesOf(fleet.installation(1)), digestsOf(release)) << output;
  const std::vector<ServedRequest> second = fleet.takeServed();
  EXPECT_EQ(sorted(targetsOf(second)), notStaged(fleet, release, staged));
  EXPECT_EQ(bytesOf(second, "/lib/plugin.so"), release.at("lib/plugin.so").size());
}

// A tmpfs of its own as host 1's installation folder, removed (lazily, while programs may still hold
// files in it) at the end.
class SmallDisk {
public:
  explicit SmallDisk(fs::path folder) : folder_(std::move(folder)) { resize(64 << 20); }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  void resize(uint64_t bytes) {
    const std::string options = fmt::format("size={}", bytes);
    ASSERT_EQ(mount("tmpfs", folder_.c_str(), "tmpfs", mounted_ ? MS_REMOUNT : 0, options.c_str()), 0) << options;
    mounted_ = true;
  }
  uint64_t used() const {
    struct statvfs disk {};
    statvfs(folder_.c_str(), &disk);
    return (disk.f_blocks - disk.f_bfree) * disk.f_frsize;
  }

private:
  fs::path folder_;
  bool mounted_ = false;
};

// Host 1's disk has room for app/big.bin and a little more, not for every file: the run says which file
// could not be written, applies nothing and keeps the files it staged before (files are taken in a random
// order); once the disk has room, the next run fetches the others only.
TEST(FleetFault, ADiskThatFillsUpChangesNothingAndTheNextRunFetchesTheRest) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  TempDir root;
  Fleet fleet(1, "fleet", root.path());
  writeFolder(fleet.releaseFolder(), releaseOne());
  fleet.publish(ServerKind::nginx, {});
  SmallDisk disk(fleet.installation(1));
  fleet.installPrograms(1);
  writeFolder(fleet.installation(1), releaseZero());
  fleet.startPeer(1);
  const Contents release = releaseOne();
  disk.resize(disk.used() + release.at("app/big.bin").size() + (128 << 10));

  const std::string first = fleet.update(1);
  EXPECT_EQ(filesOf(fleet.installation(1)), digestsOf(releaseZero())) << first;
  const std::map<std::string, bool> staged = stagedFiles(fleet.installation(1));
  for (const auto& [name, whole] : staged) EXPECT_TRUE(whole) << name;
  const std::vector<std::string> log = logMessages(fleet.installation(1));
  const size_t failed = findLine(log, "HTTP (200 OK) (Incorrect)");
  ASSERT_TRUE(failed > 0 && failed + 1 < log.size()) << first;
  ASSERT_TRUE(log[failed + 1].starts_with("Failed to download. ")) << first;
  const std::string full = log[failed + 1].substr(std::string_view("Failed to download. ").size());
  EXPECT_FALSE(staged.contains(full));
  EXPECT_EQ(log[failed - 1], fmt::format("Failed to write. {} (0x00000070)", (fleet.installation(1) / "_update" / full).string()));

  disk.resize(64 << 20);
  // The failed request is logged last: once it is, the first run's requests are all taken.
  std::vector<std::string> served;
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& target : targetsOf(fleet.takeServed())) served.push_back(target);
    return std::any_of(served.begin(), served.end(), [&](const std::string& target) {
      return std::any_of(release.begin(), release.end(), [&](const auto& file) {
        return target == fleet.targetOf(file.first) && digestOf(release, file.first) == full;
      });
    });
  }));
  const std::string second = fleet.update(1);
  EXPECT_EQ(filesOf(fleet.installation(1)), digestsOf(release)) << second;
  EXPECT_EQ(sorted(targetsOf(fleet.takeServed())), notStaged(fleet, release, staged));
}

// A file the release holds twice is staged once, and a copy of it made for the second path. Host 1's disk
// has room for the staged file and not for the copy: the run says so and changes nothing; once the disk
// has room, the next run fetches nothing more and puts both in place.
TEST(FleetFault, ADiskWithNoRoomForTheCopyOfAFileUsedTwiceChangesNothing) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  const std::string twin = randomBytes(256 << 10, 31);
  const Contents before = {{"dup/a.bin", "old a\n"}, {"dup/b.bin", "old b\n"}};
  const Contents release = {{"dup/a.bin", twin}, {"dup/b.bin", twin}};
  TempDir root;
  Fleet fleet(1, "fleet", root.path());
  writeFolder(fleet.releaseFolder(), release);
  fleet.publish(ServerKind::nginx, {});
  SmallDisk disk(fleet.installation(1));
  fleet.installPrograms(1);
  writeFolder(fleet.installation(1), before);
  fleet.startPeer(1);
  disk.resize(disk.used() + twin.size() + (64 << 10));

  const std::string first = fleet.update(1);
  EXPECT_EQ(filesOf(fleet.installation(1)), digestsOf(before)) << first;
  EXPECT_EQ(stagedFiles(fleet.installation(1)), verified({hexSha1(twin)})) << first;
  const std::vector<std::string> log = logMessages(fleet.installation(1));
  const fs::path copy = fleet.installation(1) / "_update" / (hexSha1(twin) + ".1");
  EXPECT_LT(findLine(log, fmt::format("Failed to write. {} (0x00000070)", copy.string())), log.size()) << first;

  disk.resize(64 << 20);
  fleet.takeServed();
  const std::string second = fleet.update(1);
  EXPECT_EQ(filesOf(fleet.installation(1)), digestsOf(release)) << second;
  EXPECT_EQ(targetsOf(fleet.takeServed()), std::vector<std::string>{"/manifest.json"});
}

}  // namespace
