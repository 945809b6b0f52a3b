// A whole update of 1,000 changed files totalling 1 GiB: OrxUpdater fetching them from nginx on loopback,
// against rsync pulling the same tree from an rsync daemon on loopback (with its delta transfer, and
// with whole files), each into its own copy of the same starting folder, the sides taking turns. Prints the
// wall-time medians with their spread, and where the updater's time goes (from the elapsed times of its
// log lines). Every side ends with the new tree in place, which is checked after each run. With
// ORX_BENCH_BASELINE naming another OrxUpdater build (an earlier version), it runs as one more side, so
// that the two versions are compared in turns within one run.
//
// The updater's peer lookup broadcasts, so the benchmark runs itself again in a private network
// (unshare --net, as root).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "share/share.h"
#include "support/text.h"
#include "tests/common/loopback.h"
#include "tests/common/namespaces.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;
constexpr uint64_t kTotalSize = uint64_t{1} << 30;
constexpr int kRounds = 5;
constexpr size_t kPoolSize = 16 << 20;

struct TreeFile {
  std::string name;  // "dNN/fNNNN.bin"
  uint64_t size = 0;
  std::u16string digest;
};

// Sizes between a fifth and nine fifths of the mean, summing to kTotalSize.
std::vector<TreeFile> planTree() {
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> weight(0.2, 1.8);
  std::vector<double> weights(kFiles);
  double sum = 0;
  for (double& w : weights) sum += w = weight(generator);
  std::vector<TreeFile> files(kFiles);
  uint64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%04d.bin", i % 10, i);
    files[i].name = name;
    files[i].size = static_cast<uint64_t>(weights[i] / sum * static_cast<double>(kTotalSize));
    total += files[i].size;
  }
  files.back().size += kTotalSize - total;
  return files;
}

// Every file a distinct slice of a random pool, its index stamped in front.
void writeTree(const fs::path& root, const std::vector<TreeFile>& files, uint32_t seed) {
  std::vector<char> pool(kPoolSize);
  std::mt19937_64 generator(seed);
  for (size_t i = 0; i < pool.size(); i += 8) {
    const uint64_t value = generator();
    std::memcpy(pool.data() + i, &value, 8);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    fs::create_directories((root / files[i].name).parent_path());
    const size_t start = (i * 7919 * 64) % (pool.size() - files[i].size);
    std::memcpy(pool.data() + start, &i, sizeof i);
    std::ofstream(root / files[i].name, std::ios::binary).write(pool.data() + start, static_cast<std::streamsize>(files[i].size));
  }
}

std::vector<wHttpShare::FileInfo> infosOf(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<std::u16string> paths;
  for (const std::string& name : names) paths.push_back((root / name).u16string());
  return wHttpShare::fileInfosOf(paths);
}

std::string manifestOf(const std::vector<TreeFile>& files) {
  std::string manifest = R"({"urlPrefix":"/files/","files":[)";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) manifest += ',';
    manifest.append(R"({"n":")").append(files[i].name).append(R"(","h":")").append(toUtf8(files[i].digest));
    manifest.append(R"(","s":)").append(std::to_string(files[i].size)).append("}");
  }
  return manifest + "]}";
}

// A fresh copy of the starting folder: hard links, which both sides only read or replace whole.
void startingFolder(const fs::path& old, const fs::path& folder) {
  fs::remove_all(folder);
  fs::copy(old, folder, fs::copy_options::recursive | fs::copy_options::create_hard_links);
}

double secondsOf(const char* command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command) != 0) {
    std::fprintf(stderr, "failed: %s\n", command);
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool holdsTree(const std::vector<TreeFile>& files, const std::vector<wHttpShare::FileInfo>& infos) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (infos[i].size != files[i].size || toHex(infos[i].hash) != files[i].digest) return false;
  }
  return true;
}

// Where one updater run's time went, from the elapsed field ("SSSS.mmm.uuu", time since the line
// before) of its log lines.
struct Phases {
  double manifest = 0;  // the manifest request
  double compare = 0;   // hashing the installed files and the lookup's 200 ms
  double download = 0;  // fetching and verifying every file
  double apply = 0;     // from the last download to the end: putting the files in place
};

Phases phasesOf(const fs::path& folder) {
  Phases phases;
  double* current = nullptr;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "_logs")) {
    if (!entry.is_regular_file()) continue;
    std::istringstream lines(readFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 26) continue;
      const double elapsed = std::stod(line.substr(13, 4)) + std::stod(line.substr(18, 3)) / 1e3 + std::stod(line.substr(22, 3)) / 1e6;
      const std::string message = line.substr(26);
      if (message.starts_with("HTTP Response Status")) phases.manifest += elapsed, current = &phases.download;
      else if (message.starts_with("Created _update")) phases.compare += elapsed;
      else if (message.starts_with("Replaced.") && current == &phases.download) phases.apply += elapsed, current = &phases.apply;
      else if (current) *current += elapsed;
    }
  }
  return phases;
}

struct Spread {
  double median, low, high;
};

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

int runPrivate() {
  TempDir work;
  const fs::path served = work.path() / "served", old = work.path() / "old";
  std::vector<TreeFile> files = planTree();
  std::vector<std::string> names;
  for (const TreeFile& file : files) names.push_back(file.name);
  writeTree(served / "files", files, 1);
  writeTree(old, files, 2);
  const auto digests = infosOf(served / "files", names);
  for (size_t i = 0; i < files.size(); ++i) files[i].digest = toHex(digests[i].hash);
  std::ofstream(served / "manifest.json") << manifestOf(files);

  NginxServer nginx;
  const uint16_t httpPort = nginx.start(served);
  const uint16_t rsyncPort = loopback::freePort();
  std::ofstream(work.path() / "rsyncd.conf") << "port = " << rsyncPort << "\naddress = 127.0.0.1\nuse chroot = no\n"
                                             << "pid file = " << (work.path() / "rsyncd.pid").string() << "\n[tree]\n"
                                             << "  path = " << (served / "files").string() << "\n  read only = yes\n"
                                             << "  uid = root\n  gid = root\n";
  ChildProcess rsyncDaemon({"/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + (work.path() / "rsyncd.conf").string()});
  while (!loopback::knock(rsyncPort)) usleep(10000);

  const std::string argument = "%7B%22domains%22%3A%5B%22127.0.0.1%3A" + std::to_string(httpPort) +
                               "%22%5D%2C%22pathAndQuery%22%3A%22%2Fmanifest.json%22%7D";
  const std::string rsyncSource = "rsync://127.0.0.1:" + std::to_string(rsyncPort) + "/tree/";
  // rsync's default for a remote source is its delta transfer, which reads and checksums the old files
  // too; with --whole-file it sends every changed file whole, as the updater does.
  struct Side {
    const char* name;
    fs::path folder;
    std::string command;
    const std::vector<std::string>* result;  // relative paths that must hold the tree
    std::vector<double> times;
  };
  const fs::path updaterFolder = work.path() / "updater";
  const char* baseline = std::getenv("ORX_BENCH_BASELINE");
  const fs::path baselineFolder = work.path() / "baseline";
  std::vector<Side> sides = {
      {"OrxUpdater", updaterFolder, "cd '" + updaterFolder.string() + "' && ./OrxUpdater " + argument + " >/dev/null",
       &names},
      {"rsync -a (delta transfer)", work.path() / "rsync", "rsync -a " + rsyncSource + " '" + (work.path() / "rsync").string() + "/'", &names},
      {"rsync -a --whole-file", work.path() / "whole", "rsync -a --whole-file " + rsyncSource + " '" + (work.path() / "whole").string() + "/'",
       &names}};
  if (baseline) {
    sides.push_back({"OrxUpdater, ORX_BENCH_BASELINE", baselineFolder,
                     "cd '" + baselineFolder.string() + "' && ./OrxUpdater " + argument + " >/dev/null", &names});
  }

  std::vector<double> manifestTimes, compareTimes, downloadTimes, applyTimes, rehashTimes;
  for (int round = 0; round < kRounds; ++round) {
    std::printf("round %d:", round + 1);
    for (size_t turn = 0; turn < sides.size(); ++turn) {
      Side& side = sides[(turn + static_cast<size_t>(round)) % sides.size()];
      startingFolder(old, side.folder);
      if (&side == &sides[0]) fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxUpdater", updaterFolder / "OrxUpdater");
      if (side.folder == baselineFolder) fs::copy_file(baseline, baselineFolder / "OrxUpdater");
      // Every side starts with no writes of an earlier one still on their way to the disk.
      sync();
      side.times.push_back(secondsOf(side.command.c_str()));
      if (!holdsTree(files, infosOf(side.folder, *side.result))) {
        std::fprintf(stderr, "\n%s did not bring the whole tree\n", side.name);
        return 1;
      }
      std::printf("  %s %.2f s", side.name, side.times.back());
    }
    std::printf("\n");
    const Phases phases = phasesOf(updaterFolder);
    manifestTimes.push_back(phases.manifest);
    compareTimes.push_back(phases.compare);
    downloadTimes.push_back(phases.download);
    applyTimes.push_back(phases.apply);
    // What reading every new file again for its SHA-1 costs (one thread, from the page cache).
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& name : names) wHttpShare::fileInfoOf((updaterFolder / name).u16string());
    rehashTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  rsyncDaemon.signal(SIGTERM);
  rsyncDaemon.finish();

  const auto show = [](const char* what, const std::vector<double>& times) {
    const Spread spread = spreadOf(times);
    std::printf("  %-44s %6.2f s  (%.2f to %.2f)\n", what, spread.median, spread.low, spread.high);
  };
  std::printf("1,000 changed files, 1 GiB, over loopback; medians of %d rounds, sides in turn (min to max):\n", kRounds);
  for (const Side& side : sides) show(side.name, side.times);
  for (size_t i = 1; i < sides.size(); ++i) {
    std::printf("  OrxUpdater / %s: %.2f\n", sides[i].name, spreadOf(sides[0].times).median / spreadOf(sides[i].times).median);
  }
  std::printf("OrxUpdater's time:\n");
  show("manifest request", manifestTimes);
  show("comparing the installed files + 200 ms lookup", compareTimes);
  show("download phase (transfer + verification)", downloadTimes);
  show("apply phase (putting the files in place)", applyTimes);
  show("reading the new tree again for SHA-1 (one thread)", rehashTimes);
  return 0;
}

}  // namespace

int main(int, char** argv) {
  if (std::getenv("ORX_BENCH_PRIVATE")) return runPrivate();
  setenv("ORX_BENCH_PRIVATE", "1", 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  execl("/usr/bin/unshare", "unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$0\"", self.c_str(), nullptr);
  std::perror(argv[0]);
  return 1;
}
