// Compares an installation of 20,000 files (2 GiB) with a manifest that lists them all, as a run does
// before it has anything to fetch, against `openssl sha1` over the same files, in turns; then runs the
// whole OrxUpdater on that installation and reports its peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/update_plan.h"
#include "json/json.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 20000;
// 2 << 30 is 2 GiB, so the mean file size is 2147483648 / 20000 = 107374 bytes in integer
// division.
constexpr uint64_t kTotal = uint64_t{2} << 30;
constexpr int kRounds = 5;

// Sizes from a few bytes to about 4 times the mean, in a shuffled order, adding up to kTotal.
std::vector<uint64_t> fileSizes() {
  std::vector<uint64_t> sizes(kFiles);
  const uint64_t mean = kTotal / kFiles;
  // The sizes repeat in cycles of 200: i % 200 = 0 gives 1 byte, and 199 gives 1 + (2 × 107374 −
  // 2) = 214747 bytes. Each cycle averages close to the mean.
  for (int i = 0; i < kFiles; ++i) sizes[i] = 1 + (mean * 2 - 2) * static_cast<uint64_t>(i % 200) / 199;
  uint64_t sum = 0;
  for (const uint64_t size : sizes) sum += size;
  // The integer divisions leave the sum a little short of kTotal, and the remainder goes to
  // sizes[0], so the total is exactly kTotal.
  sizes[0] += kTotal - sum;
  // The fixed seed makes the shuffled order the same on every run.
  std::shuffle(sizes.begin(), sizes.end(), std::mt19937(7));
  return sizes;
}

std::vector<std::string> writeTree(const fs::path& root) {
  std::vector<char> block(1 << 20);
  std::mt19937 generator(1);
  for (char& byte : block) byte = static_cast<char>(generator());
  std::vector<std::string> names;
  const std::vector<uint64_t> sizes = fileSizes();
  for (int i = 0; i < kFiles; ++i) {
    // The files are spread over 100 folders, d0 to d99, 200 in each.
    const std::string name = fmt::format("d{}/f{}.bin", i % 100, i);
    fs::create_directories((root / name).parent_path());
    std::ofstream output(root / name, std::ios::binary);
    for (uint64_t left = sizes[i]; left > 0;) {
      // Starting each file at offset i % 4096 of the shared block varies the contents between
      // files. A part never runs past the block's end, and a file longer than that repeats the
      // same slice.
      const uint64_t part = std::min<uint64_t>(left, block.size() - (i % 4096));
      output.write(block.data() + (i % 4096), static_cast<std::streamsize>(part));
      left -= part;
    }
    names.push_back(name);
  }
  return names;
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Spread {
  double median, low, high;
};
Spread spreadOf(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  // With 5 rounds, the median is the sorted element at index 2.
  return {times[times.size() / 2], times.front(), times.back()};
}

// "name" → upper-case digest, from `openssl sha1 -r` output lines "digest *path".
std::map<std::string, std::string> opensslDigests(const fs::path& root, const fs::path& list) {
  // xargs passes all the listed names to openssl from inside root, so the paths it prints are the
  // relative names used as map keys.
  const std::string command = std::string("cd '") + root.string() + "' && xargs -a '" + list.string() + "' openssl sha1 -r";
  FILE* pipe = popen(command.c_str(), "r");
  std::map<std::string, std::string> digests;
  char line[4096];
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    // A line is 40 hex digits, a space, '*', the path and a newline, so the path is substr(42,
    // size − 43). For example, "<40 digits> *d0/f0.bin\n" has 53 characters and yields the
    // 10-character "d0/f0.bin".
    if (text.size() < 43) continue;
    std::string digest = text.substr(0, 40);
    // Upper case matches the toHex output compared in the single-thread check.
    std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    digests[text.substr(42, text.size() - 43)] = digest;
  }
  if (pipe) pclose(pipe);
  return digests;
}

std::string manifestOf(const std::vector<std::string>& names, const std::map<std::string, std::string>& digests,
                       const fs::path& root) {
  std::ostringstream manifest;
  manifest << R"({"files":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    // digests.at throws if openssl reported no digest for a name. Each entry carries the name, the
    // digest and the on-disk size.
    manifest << (i ? "," : "") << R"({"n":")" << names[i] << R"(","h":")" << digests.at(names[i]) << R"(","s":)"
             << fs::file_size(root / names[i]) << "}";
  }
  manifest << "]}";
  return manifest.str();
}

// Peak resident memory, in MiB, of one OrxUpdater run in root that fetches manifest from nginx.
double updaterPeakMegabytes(const fs::path& root, const std::string& manifest) {
  TempDir site;
  site.write(u"manifest.json", manifest);
  NginxServer nginx;
  const uint16_t port = nginx.start(site.path());
  // The updater runs from root, so root is its installation folder.
  fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxUpdater", root / "OrxUpdater", fs::copy_options::overwrite_existing);
  const std::string argument = std::string(R"({"domains":["127.0.0.1:)") + std::to_string(port) + R"("],"pathAndQuery":"/manifest.json"})";
  // Flushing before fork keeps buffered output from being printed a second time by the child.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    freopen("/dev/null", "w", stdout);
    execl((root / "OrxUpdater").c_str(), "OrxUpdater", argument.c_str(), nullptr);
    // This is reached only if execl fails. _exit leaves out the parent's stdio buffers and
    // destructors in the child.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  // On Linux, ru_maxrss is in KiB, and dividing by 1024 gives MiB.
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main() {
  TempDir root;
  std::printf("writing %d files, %.1f GiB...\n", kFiles, kTotal / double(1 << 30));
  const std::vector<std::string> names = writeTree(root.path());
  std::ofstream(root.path() / "list.txt") << [&] {
    std::string list;
    for (const std::string& name : names) list += name + "\n";
    return list;
  }();
  // This first pass produces the reference digests that both the manifest and every later round
  // are checked against.
  const auto digests = opensslDigests(root.path(), root.path() / "list.txt");  // also warms the cache
  const std::string manifestText = manifestOf(names, digests, root.path());
  const auto manifest = parseObject(fromUtf8(manifestText));
  // compare reads files relative to ModuleDirectory, so it must point at root before the rounds.
  ModuleDirectory = root.file(u"");

  std::vector<std::u16string> paths;
  for (const std::string& name : names) paths.push_back(joinPath(ModuleDirectory, fromUtf8(name)));

  std::vector<double> ours, single, openssl;
  for (int round = 0; round < kRounds; ++round) {
    bool correct = true;
    ours.push_back(seconds([&] {
      // The plan is cleared each round. Every file matches the manifest, so a correct compare
      // leaves it empty.
      UpdatePlan.clear();
      compare(manifest);
      correct = correct && UpdatePlan.empty();
    }));
    single.push_back(seconds([&] {
      for (size_t i = 0; i < paths.size(); ++i) {
        // This hashes every file one after another on this thread and checks each digest against
        // openssl's.
        correct = correct && toUtf8(toHex(wHttpShare::fileInfoOf(paths[i]).hash)) == digests.at(names[i]);
      }
    }));
    std::map<std::string, std::string> theirs;
    openssl.push_back(seconds([&] { theirs = opensslDigests(root.path(), root.path() / "list.txt"); }));
    correct = correct && theirs == digests;
    if (!correct) {
      std::fprintf(stderr, "round %d: a digest differs\n", round + 1);
      return 1;
    }
    std::printf("round %d: compare %.2f s, one thread %.2f s, openssl sha1 %.2f s\n", round + 1, ours.back(),
                single.back(), openssl.back());
  }
  const Spread a = spreadOf(ours), b = spreadOf(single), c = spreadOf(openssl);
  std::printf("%d files, 2 GiB, warm cache; median (min-max) of %d rounds in turns:\n", kFiles, kRounds);
  // The last figure is our median over openssl's, so a value below 1 means faster than openssl.
  std::printf("  compare (all processors)  %.2f s (%.2f-%.2f)  %.2fx openssl\n", a.median, a.low, a.high, a.median / c.median);
  std::printf("  hashing on one thread     %.2f s (%.2f-%.2f)  %.2fx openssl\n", b.median, b.low, b.high, b.median / c.median);
  std::printf("  openssl sha1 (xargs)      %.2f s (%.2f-%.2f)\n", c.median, c.low, c.high);
  std::printf("OrxUpdater peak memory with the %d-entry manifest: %.1f MiB\n", kFiles,
              updaterPeakMegabytes(root.path(), manifestText));
  return 0;
}
