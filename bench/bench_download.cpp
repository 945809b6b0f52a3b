// Downloads a 1 GiB file from nginx on loopback into a file, with wHttpClient and with curl, in turns,
// and prints the throughput of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "net/networking.h"
#include "support/completion_port.h"
#include "support/text.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr int kRounds = 5;

void writeServedFile(const std::filesystem::path& path) {
  std::vector<char> block(1 << 20);
  std::mt19937 generator(1);
  for (char& byte : block) byte = static_cast<char>(generator());
  std::ofstream output(path, std::ios::binary);
  // 2^30 is a whole number of 1 MiB blocks, so the file ends at exactly kFileSize bytes.
  for (uint64_t written = 0; written < kFileSize; written += block.size()) {
    output.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Seconds taken by one download, or a negative value when the file did not arrive whole.
double timeDownload(const std::function<bool()>& download, const std::filesystem::path& output) {
  // Removing the output first stops a file left by the other tool from passing the size check.
  std::filesystem::remove(output);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = download();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // A round counts only if the download reports success and the file exists with exactly kFileSize
  // bytes.
  if (!ok || !std::filesystem::exists(output) || std::filesystem::file_size(output) != kFileSize) return -1;
  return elapsed.count();
}

// MB here is 10^6 bytes. For example, 1073741824 bytes in 2 s gives about 536.9 MB/s.
double megabytesPerSecond(double seconds) { return static_cast<double>(kFileSize) / 1e6 / seconds; }

}  // namespace

int main() {
  // Networking and the completion port are set up before any wHttpClient runs, and they are torn
  // down in reverse order at the end.
  startNetworking();
  createCompletionPort();
  TempDir root;
  TempDir downloads;
  writeServedFile(root.path() / "big.bin");
  NginxServer nginx;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.start(root.path())) + "/big.bin";
  const auto output = downloads.path() / "big.bin";

  const auto withClient = [&] {
    wHttpClient client;
    client.userAgent = u"wHttpClient";
    // With downloadPath set, the client writes the body to that file, as curl's -o does below.
    client.downloadPath = output.u16string();
    client.request(fromUtf8(url));
    return client.statusCode == 200;
  };
  const std::string curlCommand = "curl -s -o '" + output.string() + "' '" + url + "'";
  // std::system returns 0 only when curl exits successfully.
  const auto withCurl = [&] { return std::system(curlCommand.c_str()) == 0; };

  // Rounds taken in turns, so that both see the same state of the machine.
  std::vector<double> client;
  std::vector<double> curl;
  for (int round = 0; round < kRounds; ++round) {
    const double clientSeconds = timeDownload(withClient, output);
    const double curlSeconds = timeDownload(withCurl, output);
    if (clientSeconds < 0 || curlSeconds < 0) {
      std::fprintf(stderr, "a download did not arrive whole\n");
      return 1;
    }
    std::printf("round %d: wHttpClient %.0f MB/s, curl %.0f MB/s\n", round + 1, megabytesPerSecond(clientSeconds),
                megabytesPerSecond(curlSeconds));
    client.push_back(clientSeconds);
    curl.push_back(curlSeconds);
  }
  std::sort(client.begin(), client.end());
  std::sort(curl.begin(), curl.end());
  // With kRounds = 5, index 2 of the sorted times is the median.
  const double clientMedian = client[kRounds / 2];
  const double curlMedian = curl[kRounds / 2];
  std::printf("1 GiB from nginx on loopback into a file, median (min-max) of %d rounds (MB = 10^6 bytes):\n", kRounds);
  // Throughput is the inverse of time, so the longest time (back) gives the lowest rate and is
  // printed first.
  std::printf("  wHttpClient %.0f MB/s (%.0f-%.0f)\n", megabytesPerSecond(clientMedian), megabytesPerSecond(client.back()),
              megabytesPerSecond(client.front()));
  std::printf("  curl        %.0f MB/s (%.0f-%.0f)\n", megabytesPerSecond(curlMedian), megabytesPerSecond(curl.back()),
              megabytesPerSecond(curl.front()));
  // Dividing curl's median time by the client's gives the client's throughput as a multiple of
  // curl's. A value above 1 means wHttpClient was faster.
  std::printf("  wHttpClient / curl %.2f\n", curlMedian / clientMedian);
  nginx.stop();
  shutdownCompletionEngine();
  cleanupNetworking();
  return 0;
}
