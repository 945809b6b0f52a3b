// What checking a manifest's signature adds to a run: whole OrxUpdater runs on an installation of 20,000
// small files whose manifest (from nginx) lists them all, so each run ends at its plan ("Nothing to
// update!"), with and without "publicKeys", in turns. Small files keep the hashing short, which makes the
// signature's share as large as it gets.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sign/minisign.h"
#include "support/text.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// 31 rounds and 101 checks are odd counts, so spreadOf's index size/2 (15 and 50) is the true
// middle.
constexpr int kFiles = 20000;
constexpr int kRounds = 31;
constexpr int kChecks = 101;

std::string hexSha1Of(const std::string& bytes) {
  Sha1Context context;
  sha1Init(context);
  sha1Update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const Sha1Digest digest = sha1Final(context);
  return toUtf8(toHex(digest));
}

// Writes the installation and returns the manifest that lists it.
std::string writeInstallation(const TempDir& root) {
  // A fixed seed gives the same contents, and so the same manifest, on every run. Sizes run from
  // 512 to 8191 bytes: i = 7680 wraps back to 512.
  std::mt19937 generator(1);
  std::ostringstream manifest;
  manifest << R"({"files":[)";
  for (int i = 0; i < kFiles; ++i) {
    std::string content(512 + i % 7680, '\0');
    for (char& byte : content) byte = static_cast<char>(generator());
    // Spreads the files over 100 directories; for example, i = 250 gives "d50/f250.bin".
    const std::string name = fmt::format("d{}/f{}.bin", i % 100, i);
    root.write(fromUtf8(name), content);
    manifest << (i ? "," : "") << R"({"n":")" << name << R"(","h":")" << hexSha1Of(content) << R"(","s":)"
             << content.size() << "}";
  }
  manifest << "]}";
  return manifest.str();
}

struct Run {
  double seconds;
  std::string log;
};

// The time runs from fork to waitpid, so it includes process start-up. The child's stdout goes to
// console.txt (exit 126 if that fails, 127 if exec fails). The exit status is not looked at; main
// judges each run by its log text alone.
Run runUpdater(const fs::path& root, const std::string& argument) {
  const fs::path console = root / "console.txt";
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (!freopen(console.c_str(), "w", stdout)) _exit(126);
    execl((root / "OrxUpdater").c_str(), "OrxUpdater", argument.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, readFile(console)};
}

struct Spread {
  double median, low, high;
};
// Sorts a copy; for an even count, size/2 picks the upper of the two middle values.
Spread spreadOf(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), times.back()};
}

}  // namespace

int main() {
  if (std::system("command -v minisign >/dev/null") != 0) {
    std::fprintf(stderr, "needs minisign\n");
    return 1;
  }
  TempDir root, site, keys;
  std::printf("writing %d files...\n", kFiles);
  const fs::path manifest = site.write(u"manifest.json", writeInstallation(root));
  const std::string key = (keys.path() / "key").string();
  // -G -W makes a key pair with no password. -S then writes manifest.json.minisig beside the
  // manifest in the folder nginx serves, so the signed runs can fetch it.
  const std::string tools = "minisign -G -W -p " + key + ".pub -s " + key + " >/dev/null && minisign -S -s " + key +
                            " -m " + manifest.string() + " >/dev/null";
  if (std::system(tools.c_str()) != 0) return 1;
  std::string publicKey = readFile(key + ".pub");
  // The key is taken from the line after the first one in the .pub file, and cut at the next
  // newline.
  publicKey = publicKey.substr(publicKey.find('\n') + 1);
  publicKey = publicKey.substr(0, publicKey.find('\n'));
  NginxServer nginx;
  const uint16_t port = nginx.start(site.path());
  fs::copy_file(fs::path(ORX_BINARY_DIR) / "OrxUpdater", root.path() / "OrxUpdater");
  // Left without its closing brace so both arguments share it: unsigned_ just closes it, signed_
  // adds "publicKeys" first.
  const std::string plain = R"({"domains":["127.0.0.1:)" + std::to_string(port) + R"("],"pathAndQuery":"/manifest.json")";
  const std::string unsigned_ = plain + "}";
  const std::string signed_ = plain + R"(,"publicKeys":[")" + publicKey + R"("]})";
  std::printf("manifest: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(manifest)));

  // This run's time is thrown away; it exists only so the first timed round does not pay for cold
  // reads.
  runUpdater(root.path(), unsigned_);  // warms the page cache
  std::vector<double> without, with;
  for (int round = 0; round < kRounds; ++round) {
    const Run a = runUpdater(root.path(), unsigned_);
    const Run b = runUpdater(root.path(), signed_);
    // The unsigned run must never mention "minisig", and the signed run must log the verified key.
    // Both must reach "Nothing to update!", so each pair of runs does the same work apart from the
    // signature.
    const bool correct = a.log.find("Nothing to update!") != std::string::npos &&
                         a.log.find("minisig") == std::string::npos &&
                         b.log.find("Verified the signature of key") != std::string::npos &&
                         b.log.find("Nothing to update!") != std::string::npos;
    if (!correct) {
      std::fprintf(stderr, "round %d: a run did not end at its plan as expected\n%s\n%s\n", round + 1, a.log.c_str(),
                   b.log.c_str());
      return 1;
    }
    without.push_back(a.seconds);
    with.push_back(b.seconds);
    std::printf("round %d: unsigned %.3f s, signed %.3f s\n", round + 1, a.seconds, b.seconds);
  }
  // The check alone, in this process: what the signed run adds but for the signature's request.
  const std::string bytes = readFile(manifest);
  const std::vector<uint8_t> served(bytes.begin(), bytes.end());
  const std::string signature = readFile(fs::path(manifest).concat(".minisig"));
  // The key that was just generated is assumed to parse; the optional is dereferenced without a
  // check.
  const std::vector<wMinisignPublicKey> keyList = {*parsePublicKey(publicKey)};
  std::vector<double> checks;
  for (int i = 0; i < kChecks; ++i) {
    wMinisignSignature read;
    const auto start = std::chrono::steady_clock::now();
    // Only checkSignature is timed. The bytes, signature text and key list are prepared before the
    // loop, and read is fresh on each pass.
    const bool valid = checkSignature(served, signature, keyList, read) == wSignatureCheck::Valid;
    checks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!valid) return 1;
  }
  const Spread a = spreadOf(without), b = spreadOf(with), c = spreadOf(checks);
  std::printf("%d-entry manifest, start to plan, median (min-max) of %d rounds in turns:\n", kFiles, kRounds);
  std::printf("  unsigned  %.3f s (%.3f-%.3f)\n", a.median, a.low, a.high);
  // The signed median as a percentage above the unsigned one; for example, 1.05 s against 1.00 s
  // prints +5.0%.
  std::printf("  signed    %.3f s (%.3f-%.3f)  %+.1f%%\n", b.median, b.low, b.high, (b.median / a.median - 1) * 100);
  std::printf("  the check alone (BLAKE2b-512 of the manifest, two Ed25519 verifications), %d times:\n", kChecks);
  std::printf("            %.2f ms (%.2f-%.2f)  %.2f%% of the unsigned median\n", c.median * 1e3, c.low * 1e3,
              c.high * 1e3, c.median / a.median * 100);
  return 0;
}
