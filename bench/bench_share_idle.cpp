// What an idle share costs: the hasher's full scan of 20,000 unchanged files, timed in process, and the CPU time of a real OrxShare serving that folder over 30 seconds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "share/hasher.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 20000;

// User plus system CPU seconds of a process, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
  TempDir folder;
  for (int i = 0; i < kFiles; ++i) folder.write(fromUtf8(fmt::format("d{}/f{}.dat", i % 200, i)), fmt::format("{}", i));

  wHasher hasher;
  hasher.directory = folder.file(u"");
  const auto firstStart = std::chrono::steady_clock::now();
  hasher.scan();
  const std::chrono::duration<double> first = std::chrono::steady_clock::now() - firstStart;
  std::vector<double> scans;
  for (int round = 0; round < 21; ++round) {
    const auto start = std::chrono::steady_clock::now();
    if (hasher.scan()) return 1;
    scans.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(scans.begin(), scans.end());
  std::printf("%d files: first scan (hashing all) %.2f s; a full scan of the unchanged folder %.1f ms median "
              "(%.1f-%.1f), run when the folder changes and once a minute\n",
              kFiles, first.count(), scans[10], scans.front(), scans.back());

  fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxShare", folder.path() / "OrxShare");
  const pid_t child = fork();
  if (child == 0) {
    // A private network: the service's greetings and answers stay inside it.
    execlp("unshare", "unshare", "--net", (folder.path() / "OrxShare").c_str(), "--port", "41011", nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the first scan hashes everything
  const double before = cpuSeconds(child);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double used = cpuSeconds(child) - before;
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("idle OrxShare over %d files: %.2f s of CPU in 30 s = %.2f%% of a core\n", kFiles, used, used / 30 * 100);
  return 0;
}
