// A fleet of 8 test hosts (network namespaces on one bridge) takes a release of 64 files of 16 MiB
// (1 GiB, random bytes) from nginx on a ninth host: with an OrxShare peer running in every host's
// installation, against the same fleet with no OrxShare at all, the two sides taking turns round after
// round. Prints, as medians with their spread, the bytes nginx sent (the sum of $body_bytes_sent of its
// access log) as a multiple of the payload and the fleet's wall time, after checking that every host
// holds exactly the release.
//
// By default the hosts update one after another, as a staggered roll-out does: each host starts when
// the one before it has finished and, with peers, when that host's OrxShare shares the new files (the
// wait counts in the wall time). With --all-at-once every host starts at the same moment.
//
//   bench_fleet [--all-at-once] [ROUNDS]      as root; ROUNDS defaults to 3
//
// Everything lives in a tmpfs of its own (about 10 GiB at the peak), so that the disk does not set the pace.
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/common/fleet.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kHosts = 8;
constexpr int kFiles = 64;
constexpr size_t kFileSize = 16 << 20;
constexpr uint64_t kPayload = uint64_t{kFiles} * kFileSize;

// A tmpfs mounted on a fresh folder, unmounted when it goes away.
class Tmpfs {
public:
  explicit Tmpfs(const char* size) {
    if (mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) != 0) {
      std::perror("mount tmpfs");
      std::exit(1);
    }
  }
  ~Tmpfs() { umount2(folder_.path().c_str(), MNT_DETACH); }
  const fs::path& path() const { return folder_.path(); }

private:
  TempDir folder_;
};

void writeRelease(const fs::path& folder) {
  std::mt19937_64 generator(2026);
  std::vector<uint64_t> block(kFileSize / sizeof(uint64_t));
  fs::create_directories(folder / "data");
  for (int i = 0; i < kFiles; ++i) {
    for (uint64_t& word : block) word = generator();
    std::ofstream(folder / fmt::format("data/f{:02}.bin", i), std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kFileSize));
  }
}

// Back to an installation of the two programs only.
void emptyInstallation(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "OrxUpdater" && name != "OrxShare") fs::remove_all(entry.path());
  }
}

struct Spread {
  double median, low, high;
};

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

struct Side {
  const char* name;
  bool peers;
  std::vector<double> seconds, sharing, egress;
};

struct Times {
  double wall = 0;
  double sharing = 0;  // of it, waiting for a host's OrxShare to share the release it just took
};

Times updateFleet(Fleet& fleet, bool peers, bool allAtOnce, const std::map<std::string, std::string>& release) {
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto start = std::chrono::steady_clock::now();
  Times times;
  if (allAtOnce) {
    std::vector<std::unique_ptr<ChildProcess>> updaters;
    for (int k = 1; k <= kHosts; ++k) updaters.push_back(fleet.startUpdate(k));
    for (const auto& updater : updaters) updater->finish();
  } else {
    for (int k = 1; k <= kHosts; ++k) {
      fleet.update(k);
      const auto waiting = std::chrono::steady_clock::now();
      if (peers && k < kHosts && !fleet.peerServes(k, release)) {
        std::fprintf(stderr, "\nhost %d's OrxShare does not share the release\n", k);
        std::exit(1);
      }
      times.sharing += since(waiting);
    }
  }
  times.wall = since(start);
  return times;
}

// One side's turn: fresh installations, the fleet's update, and the check of every host.
void runSide(Fleet& fleet, Side& side, bool allAtOnce, const std::map<std::string, std::string>& release) {
  fleet.stopPeers();
  for (int k = 1; k <= kHosts; ++k) {
    emptyInstallation(fleet.installation(k));
    if (side.peers) fleet.startPeer(k);
  }
  fleet.takeServed();
  const Times times = updateFleet(fleet, side.peers, allAtOnce, release);
  side.seconds.push_back(times.wall);
  side.sharing.push_back(times.sharing);
  uint64_t sent = 0;
  for (const ServedRequest& request : fleet.takeServed()) sent += request.bytes;
  side.egress.push_back(static_cast<double>(sent) / static_cast<double>(kPayload));
  for (int k = 1; k <= kHosts; ++k) {
    if (filesOf(fleet.installation(k)) != release) {
      std::fprintf(stderr, "\n%s: host %d does not hold the release\n", side.name, k);
      std::exit(1);
    }
  }
  std::printf("  %s: %.2fx, %.1f s", side.name, side.egress.back(), side.seconds.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool allAtOnce = false;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all-at-once") == 0) {
      allAtOnce = true;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  if (!canMakeNamespaces()) {
    std::fprintf(stderr, "bench_fleet needs root, unshare and ip for its test hosts\n");
    return 1;
  }
  Tmpfs disk("11g");
  Fleet fleet(kHosts, "flbench", disk.path());
  writeRelease(fleet.releaseFolder());
  fleet.publish(ServerKind::nginx, {});
  const auto release = filesOf(fleet.releaseFolder());

  std::vector<Side> sides = {{"with OrxShare peers", true, {}, {}, {}}, {"without peers", false, {}, {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round + 1);
    for (size_t turn = 0; turn < sides.size(); ++turn) {
      runSide(fleet, sides[(turn + static_cast<size_t>(round)) % sides.size()], allAtOnce, release);
    }
    std::printf("\n");
  }
  fleet.stopPeers();

  std::printf("%d hosts, %d files of %zu MiB (1 GiB) from nginx, %s; medians of %d rounds, sides in turn (min to max):\n",
              kHosts, kFiles, kFileSize >> 20, allAtOnce ? "all hosts at once" : "one host after another", rounds);
  for (const Side& side : sides) {
    const Spread egress = spreadOf(side.egress), seconds = spreadOf(side.seconds);
    std::printf("  %-20s server sent %5.2fx the payload (%.2f to %.2f), fleet wall time %6.1f s (%.1f to %.1f)\n",
                side.name, egress.median, egress.low, egress.high, seconds.median, seconds.low, seconds.high);
  }
  if (!allAtOnce) {
    const Spread sharing = spreadOf(sides[0].sharing);
    std::printf("  of the time with peers, waiting for each host's OrxShare to share what it took: %.1f s (%.1f to %.1f)\n",
                sharing.median, sharing.low, sharing.high);
  }
  return 0;
}
