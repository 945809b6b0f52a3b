// A fleet of eight hosts, each with an OrxShare peer in its installation, takes two releases one host
// after another from one update server (nginx, or OrxShare on a port that is not the query port): every
// host ends with exactly the release, and the server sends each changed file about once, the hosts that
// follow the first fetching from the peers that already hold the release; and the same fleet started all
// at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/fleet.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"
#include "tests/fleet/releases.h"

namespace fs = std::filesystem;

namespace {

constexpr int kHosts = 8;
// A lookup waits a fixed 200 ms for the peers' answers; on a loaded machine one may come too late and
// its host fetch from the server instead.
constexpr int kLateAnswers = 2;

// Updates hosts 1..kHosts in turn, each once the host before it shares the release.
void rollOut(Fleet& fleet, const Contents& release, const std::vector<std::string>& changed) {
  fleet.takeServed();
  const auto expected = digestsOf(release);
  for (int k = 1; k <= kHosts; ++k) {
    const std::string output = fleet.update(k);
    ASSERT_EQ(filesOf(fleet.installation(k)), expected) << "host " << k << ":\n" << output;
    EXPECT_FALSE(fs::exists(fleet.installation(k) / "_update")) << "host " << k;
    ASSERT_TRUE(fleet.peerServes(k, expected)) << "host " << k << ":\n" << fleet.peer(k).output();
  }
  std::map<std::string, int> served;
  for (const ServedRequest& request : fleet.takeServed()) ++served[request.target];
  int fromServer = 0;
  for (const std::string& name : changed) {
    EXPECT_GE(served[fleet.targetOf(name)], 1) << name;
    fromServer += served[fleet.targetOf(name)];
  }
  EXPECT_LE(fromServer, static_cast<int>(changed.size()) + kLateAnswers);
  for (const auto& [name, digest] : expected) {
    const bool unchanged = std::find(changed.begin(), changed.end(), name) == changed.end();
    EXPECT_TRUE(!unchanged || served[fleet.targetOf(name)] == 0) << name << " was served though no host lacked it";
  }
}

// kHosts hosts holding release zero, each with its peer running, and release one on the server.
struct RolloutFleet {
  explicit RolloutFleet(ServerKind server) : fleet(kHosts, "fleet", root.path()) {
    writeFolder(fleet.releaseFolder(), releaseOne());
    fleet.publish(server, {});
    for (int k = 1; k <= kHosts; ++k) {
      writeFolder(fleet.installation(k), releaseZero());
      fleet.startPeer(k);
    }
  }
  TempDir root;
  Fleet fleet;
};

class FleetRollout : public ::testing::TestWithParam<ServerKind> {};

TEST_P(FleetRollout, EveryHostTakesEachReleaseWhileTheServerSendsEachFileAboutOnce) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  RolloutFleet setup(GetParam());
  Fleet& fleet = setup.fleet;
  rollOut(fleet, releaseOne(), {"app/big.bin", "app/core.bin", "docs/readme.txt", "lib/plugin.so"});
  if (HasFatalFailure()) return;

  fs::remove(fleet.releaseFolder() / "lib" / "plugin.so");
  writeFolder(fleet.releaseFolder(), releaseTwo());
  fleet.publish(GetParam(), {"lib/plugin.so"});
  rollOut(fleet, releaseTwo(), {"app/core.bin", "config/settings.ini"});
}

// Every host starts at the same moment, as a scheduler starts a fleet: hosts stream from each other what
// they are still staging, and each ends with exactly the release.
TEST_P(FleetRollout, HostsStartingTogetherEachTakeTheRelease) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  RolloutFleet setup(GetParam());
  Fleet& fleet = setup.fleet;
  std::vector<std::unique_ptr<ChildProcess>> updaters;
  for (int k = 1; k <= kHosts; ++k) updaters.push_back(fleet.startUpdate(k));
  for (int k = 1; k <= kHosts; ++k) {
    updaters[k - 1]->finish();
    EXPECT_EQ(filesOf(fleet.installation(k)), digestsOf(releaseOne())) << "host " << k << ":\n" << updaters[k - 1]->output();
    EXPECT_FALSE(fs::exists(fleet.installation(k) / "_update")) << "host " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FleetRollout, ::testing::Values(ServerKind::nginx, ServerKind::share),
                         [](const auto& info) { return info.param == ServerKind::nginx ? "Nginx" : "OrxShare"; });

}  // namespace
