// Hosts that fetch a file from a peer while that peer is still staging it: whatever goes wrong on the
// way (the peer dies, its own download fails, it serves wrong bytes, its staged file is deleted), every
// host ends with the release or with nothing applied, no host takes an unverified file, and the next
// run completes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/common/fleet.h"
#include "tests/common/log_reader.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"
#include "tests/fleet/releases.h"

namespace fs = std::filesystem;

namespace {

const std::string kStreamed = "app/stream.bin";
// The server sends the streamed file slowly, so that a peer staging it is still at it when another host
// asks for it.
constexpr std::string_view kSlowStream = "location = /app/stream.bin { limit_rate 256k; }";

Contents before() { return {{kStreamed, "old stream\n"}, {"app/small.txt", "one\n"}}; }
Contents release() { return {{kStreamed, randomBytes(2 << 20, 41)}, {"app/small.txt", "two\n"}}; }

// Hosts holding the release before, each with its peer running, and the release on nginx.
struct SwarmFleet {
  explicit SwarmFleet(int hosts, std::string_view nginxLocations = {}) : fleet(hosts, "fleet", root.path()) {
    writeFolder(fleet.releaseFolder(), release());
    fleet.publish(ServerKind::nginx, {}, nginxLocations);
    for (int k = 1; k <= hosts; ++k) {
      writeFolder(fleet.installation(k), before());
      fleet.startPeer(k);
    }
  }
  TempDir root;
  Fleet fleet;
};

const std::string& streamedDigest() {
  static const std::string digest = digestOf(release(), kStreamed);
  return digest;
}
const std::string kStreamedSize = std::to_string(release().at(kStreamed).size());

// Where a host stages the streamed file while it arrives.
fs::path partOf(const fs::path& installation) {
  return installation / "_update" / fmt::format("{}.{}.part", streamedDigest(), kStreamedSize);
}

uint64_t sizeOf(const fs::path& path) {
  std::error_code absent;
  const uint64_t size = fs::file_size(path, absent);
  return absent ? 0 : size;
}

std::string fromPeer(int k) {
  return fmt::format("Downloading... http://10.77.0.{}:1011/GetFile?hash={}&size={} ({}) ({} B)", k, streamedDigest(),
                     kStreamedSize, kStreamed, kStreamedSize);
}

std::string fromServer() { return fmt::format("Downloading... http://10.77.0.3:8080/{0} ({0}) ({1} B)", kStreamed, kStreamedSize); }

// The host's log shows the streamed file asked of peer k, refused (a stream that ended short says so
// first), and then taken from the server.
void expectPeerRefusedThenServer(const fs::path& installation, int k, const std::string& output) {
  const std::vector<std::string> log = logMessages(installation);
  size_t refused = findLine(log, fromPeer(k)) + 1;
  if (refused < log.size() && log[refused].starts_with(fmt::format("Ended short. 10.77.0.{}:1011 (", k))) ++refused;
  ASSERT_LT(refused, log.size()) << output;
  EXPECT_EQ(log[refused], "HTTP (200 OK) (Incorrect)") << output;
  EXPECT_LT(findLine(log, fromServer(), refused), log.size()) << output;
}

// Starts host 1's update and, once host 1 stages the streamed file, host 2's; returns once host 2 has
// received part of it.
void startStreaming(Fleet& fleet, std::unique_ptr<ChildProcess>& first, std::unique_ptr<ChildProcess>& second) {
  first = fleet.startUpdate(1);
  ASSERT_TRUE(waitUntil([&] { return sizeOf(partOf(fleet.installation(1))) > 0; })) << first->output();
  second = fleet.startUpdate(2);
  ASSERT_TRUE(waitUntil([&] { return sizeOf(partOf(fleet.installation(2))) > 0; })) << second->output();
}

// Host 1 stages the file from the slow server; host 2 streams it from host 1 and, when host 1 dies
// (its updater and its OrxShare killed), takes it from the server. Host 1's next run completes.
TEST(FleetSwarm, AHostThatDiesWhileOthersStreamFromItLeavesThemToTheServer) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  SwarmFleet setup(2, kSlowStream);
  Fleet& fleet = setup.fleet;
  std::unique_ptr<ChildProcess> first, second;
  startStreaming(fleet, first, second);
  if (HasFatalFailure()) return;
  first->signal(SIGKILL);
  fleet.peer(1).signal(SIGKILL);
  second->finish();
  first->finish();

  EXPECT_EQ(filesOf(fleet.installation(2)), digestsOf(release())) << second->output();
  expectPeerRefusedThenServer(fleet.installation(2), 1, second->output());
  EXPECT_EQ(filesOf(fleet.installation(1)), digestsOf(before()));

  fleet.startPeer(1);
  const std::string again = fleet.update(1);
  EXPECT_EQ(filesOf(fleet.installation(1)), digestsOf(release())) << again;
  EXPECT_FALSE(fs::exists(fleet.installation(1) / "_update")) << again;
}

// The server dies while host 1 stages the file and host 2 streams it from host 1: host 1's download
// fails, so does the stream, and neither host applies anything. With the server back, both complete.
TEST(FleetSwarm, AServerThatDiesUnderAStagingPeerChangesNothingAndTheNextRunsComplete) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  SwarmFleet setup(2, kSlowStream);
  Fleet& fleet = setup.fleet;
  std::unique_ptr<ChildProcess> first, second;
  startStreaming(fleet, first, second);
  if (HasFatalFailure()) return;
  fleet.server().signal(SIGKILL);
  first->finish();
  second->finish();

  for (int k = 1; k <= 2; ++k) {
    const std::string& output = (k == 1 ? first : second)->output();
    EXPECT_EQ(filesOf(fleet.installation(k)), digestsOf(before())) << "host " << k << ":\n" << output;
    EXPECT_FALSE(fs::exists(partOf(fleet.installation(k)))) << "host " << k;
    const std::vector<std::string> log = logMessages(fleet.installation(k));
    EXPECT_LT(findLine(log, "Failed to download. " + streamedDigest()), log.size()) << "host " << k << ":\n" << output;
  }

  fleet.publish(ServerKind::nginx, {});
  for (int k = 1; k <= 2; ++k) {
    const std::string output = fleet.update(k);
    EXPECT_EQ(filesOf(fleet.installation(k)), digestsOf(release())) << "host " << k << ":\n" << output;
  }
}

// Host 1 runs no update, only its OrxShare, with a staging file planted in its folder. Host 2 asks it
// for the file and is either sent wrong bytes of the whole size, or the first half of the right bytes
// before the staging file is deleted: in both cases host 2 takes the file from the server instead.
struct PlantedPart {
  const char* name;
  bool rightBytes;
  bool deletedWhileServed;
};

class FleetPlantedPart : public ::testing::TestWithParam<PlantedPart> {};

TEST_P(FleetPlantedPart, IsNeverAppliedAndTheServerFillsIn) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  const PlantedPart planted = GetParam();
  SwarmFleet setup(2);
  Fleet& fleet = setup.fleet;
  const std::string content = release().at(kStreamed);
  const std::string bytes = planted.rightBytes ? content.substr(0, content.size() / 2) : randomBytes(content.size(), 99);
  const fs::path part = partOf(fleet.installation(1));
  fs::create_directories(part.parent_path());
  std::ofstream(part, std::ios::binary) << bytes;

  const auto updater = fleet.startUpdate(2);
  if (planted.deletedWhileServed) {
    ASSERT_TRUE(waitUntil([&] { return sizeOf(partOf(fleet.installation(2))) >= bytes.size(); })) << updater->output();
    fs::remove(part);
  }
  updater->finish();

  EXPECT_EQ(filesOf(fleet.installation(2)), digestsOf(release())) << updater->output();
  expectPeerRefusedThenServer(fleet.installation(2), 1, updater->output());
  EXPECT_FALSE(fs::exists(fleet.installation(2) / "_update")) << updater->output();
}

INSTANTIATE_TEST_SUITE_P(Parts, FleetPlantedPart,
                         ::testing::Values(PlantedPart{"WrongBytes", false, false}, PlantedPart{"DeletedHalfWay", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
