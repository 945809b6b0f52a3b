// A fleet of test hosts (network namespaces on one bridge) takes a release of random files from nginx
// on one more host: with an OrxShare peer running in every host's installation, against the same fleet
// with no OrxShare at all, the two sides taking turns round after round. Prints, as medians with their
// spread, the bytes nginx sent (the sum of $body_bytes_sent of its access log) as a multiple of the
// payload and the fleet's wall time, after checking that every host holds exactly the release.
//
// By default the hosts update one after another, as a staggered roll-out does: each host starts when
// the one before it has finished and, with peers, when that host's OrxShare shares the new files (the
// wait counts in the wall time). With --all-at-once every host starts at the same moment, as a
// scheduler starts a fleet. --server-mbit limits the server's link to that many Mbit/s each way, the
// case peers exist for (a WAN link slower than the LAN), and --host-mbit every host's link.
//
//   bench_fleet [--all-at-once] [--hosts N] [--files N] [--file-mib M] [--server-mbit S] [--host-mbit H]
//               [ROUNDS]
//       as root; 8 hosts, 64 files of 16 MiB (1 GiB) and 3 rounds by default
//
// Everything lives in a tmpfs of its own, so that the disk does not set the pace.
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
#include "tests/common/log_reader.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "flbench";

struct Options {
  bool allAtOnce = false;
  int hosts = 8;
  int files = 64;
  uint64_t fileMiB = 16;
  int serverMbit = 0;  // 0: links as fast as the machine moves bytes
  int hostMbit = 0;
  int rounds = 3;

  uint64_t fileSize() const { return fileMiB << 20; }
  uint64_t payload() const { return fileSize() * static_cast<uint64_t>(files); }
};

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

void writeRelease(const fs::path& folder, const Options& options) {
  std::mt19937_64 generator(2026);
  std::vector<uint64_t> block(options.fileSize() / sizeof(uint64_t));
  fs::create_directories(folder / "data");
  for (int i = 0; i < options.files; ++i) {
    for (uint64_t& word : block) word = generator();
    std::ofstream(folder / fmt::format("data/f{:02}.bin", i), std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(options.fileSize()));
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A token bucket on both ends of host k's link: its eth0 limits what it sends, the bridge's end of the
// pair what it receives.
void limitLink(int k, int mbit) {
  const std::string bucket = fmt::format("root tbf rate {}mbit burst 512kb latency 100ms", mbit);
  run(fmt::format("ip netns exec {}-h{} tc qdisc replace dev eth0 {}", kPrefix, k, bucket));
  run(fmt::format("ip netns exec {}-lan tc qdisc replace dev eth0-h{} {}", kPrefix, k, bucket));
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

Times updateFleet(Fleet& fleet, bool peers, const Options& options, const std::map<std::string, std::string>& release) {
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto start = std::chrono::steady_clock::now();
  Times times;
  if (options.allAtOnce) {
    std::vector<std::unique_ptr<ChildProcess>> updaters;
    for (int k = 1; k <= options.hosts; ++k) updaters.push_back(fleet.startUpdate(k));
    for (const auto& updater : updaters) updater->finish();
  } else {
    for (int k = 1; k <= options.hosts; ++k) {
      fleet.update(k);
      const auto waiting = std::chrono::steady_clock::now();
      if (peers && k < options.hosts && !fleet.peerServes(k, release)) {
        std::fprintf(stderr, "\nhost %d's OrxShare does not share the release\n", k);
        std::exit(1);
      }
      times.sharing += since(waiting);
    }
  }
  times.wall = since(start);
  return times;
}

// The hosts that took bytes from the server, with the line their updater ends its downloads with.
void printServerTakers(Fleet& fleet, const Options& options) {
  std::string takers;
  for (int k = 1; k <= options.hosts; ++k) {
    int shortEnds = 0, refused = 0;
    for (const std::string& line : logMessages(fleet.installation(k))) {
      shortEnds += line.starts_with("Ended short.") || line.starts_with("Too slow");
      refused += line.starts_with("HTTP (") && !line.starts_with("HTTP (200");
      if (line.starts_with("Received ") && !line.ends_with(" and 0 B from servers.")) {
        takers += fmt::format(" [host {}: {}; {} cut short, {} refused]", k, line, shortEnds, refused);
      }
    }
  }
  std::printf("%s", takers.c_str());
}

// One side's turn: fresh installations, the fleet's update, and the check of every host.
void runSide(Fleet& fleet, Side& side, const Options& options, const std::map<std::string, std::string>& release) {
  fleet.stopPeers();
  for (int k = 1; k <= options.hosts; ++k) {
    emptyInstallation(fleet.installation(k));
    if (side.peers) fleet.startPeer(k);
  }
  fleet.takeServed();
  const Times times = updateFleet(fleet, side.peers, options, release);
  side.seconds.push_back(times.wall);
  side.sharing.push_back(times.sharing);
  uint64_t sent = 0;
  for (const ServedRequest& request : fleet.takeServed()) sent += request.bytes;
  side.egress.push_back(static_cast<double>(sent) / static_cast<double>(options.payload()));
  for (int k = 1; k <= options.hosts; ++k) {
    if (filesOf(fleet.installation(k)) != release) {
      std::fprintf(stderr, "\n%s: host %d does not hold the release\n", side.name, k);
      std::exit(1);
    }
  }
  std::printf("  %s: %.2fx, %.1f s", side.name, side.egress.back(), side.seconds.back());
  if (side.peers) printServerTakers(fleet, options);
  std::fflush(stdout);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argument.c_str());
        std::exit(2);
      }
      return std::max(1, std::atoi(argv[++i]));
    };
    if (argument == "--all-at-once") {
      options.allAtOnce = true;
    } else if (argument == "--hosts") {
      options.hosts = value();
    } else if (argument == "--files") {
      options.files = value();
    } else if (argument == "--file-mib") {
      options.fileMiB = static_cast<uint64_t>(value());
    } else if (argument == "--server-mbit") {
      options.serverMbit = value();
    } else if (argument == "--host-mbit") {
      options.hostMbit = value();
    } else {
      options.rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  if (!canMakeNamespaces()) {
    std::fprintf(stderr, "bench_fleet needs root, unshare and ip for its test hosts\n");
    return 1;
  }
  // Each host holds the release at most twice (staged and in place) at the peak, the server once.
  const uint64_t diskMiB = (static_cast<uint64_t>(options.hosts) * 2 + 2) * (options.payload() >> 20) + 1024;
  Tmpfs disk(fmt::format("{}m", diskMiB).c_str());
  Fleet fleet(options.hosts, kPrefix, disk.path());
  for (int k = 1; k <= options.hosts && options.hostMbit != 0; ++k) limitLink(k, options.hostMbit);
  if (options.serverMbit != 0) limitLink(fleet.serverHost(), options.serverMbit);
  writeRelease(fleet.releaseFolder(), options);
  fleet.publish(ServerKind::nginx, {});
  const auto release = filesOf(fleet.releaseFolder());

  std::vector<Side> sides = {{"with OrxShare peers", true, {}, {}, {}}, {"without peers", false, {}, {}, {}}};
  for (int round = 0; round < options.rounds; ++round) {
    std::printf("round %d:", round + 1);
    for (size_t turn = 0; turn < sides.size(); ++turn) {
      runSide(fleet, sides[(turn + static_cast<size_t>(round)) % sides.size()], options, release);
    }
    std::printf("\n");
  }
  fleet.stopPeers();

  std::printf("%d hosts, %d files of %llu MiB from nginx, %s", options.hosts, options.files,
              static_cast<unsigned long long>(options.fileMiB), options.allAtOnce ? "all hosts at once" : "one host after another");
  if (options.hostMbit != 0) std::printf(", host links %d Mbit/s", options.hostMbit);
  if (options.serverMbit != 0) std::printf(", the server's link %d Mbit/s", options.serverMbit);
  std::printf("; medians of %d rounds, sides in turn (min to max):\n", options.rounds);
  for (const Side& side : sides) {
    const Spread egress = spreadOf(side.egress), seconds = spreadOf(side.seconds);
    std::printf("  %-20s server sent %5.2fx the payload (%.2f to %.2f), fleet wall time %6.1f s (%.1f to %.1f)\n",
                side.name, egress.median, egress.low, egress.high, seconds.median, seconds.low, seconds.high);
  }
  const Spread ratio = spreadOf([&] {
    std::vector<double> ratios;
    for (size_t i = 0; i < sides[0].seconds.size(); ++i) ratios.push_back(sides[0].seconds[i] / sides[1].seconds[i]);
    return ratios;
  }());
  std::printf("  wall time with peers / without, round by round: %.2f (%.2f to %.2f)\n", ratio.median, ratio.low, ratio.high);
  if (!options.allAtOnce) {
    const Spread sharing = spreadOf(sides[0].sharing);
    std::printf("  of the time with peers, waiting for each host's OrxShare to share what it took: %.1f s (%.1f to %.1f)\n",
                sharing.median, sharing.low, sharing.high);
  }
  return 0;
}
