// "/GetFile" of the share against nginx (a worker per processor) serving the same files, under wrk
// (2 threads, 100 connections, the updater's User-Agent), for a 1 MiB and a 1 KiB file. The two
// servers take turns, round after round; each answer is checked byte for byte first. Prints requests
// per second, median (min-max).
// Usage: bench_getfile [ROUNDS [SECONDS]] (5 rounds of 5 s by default); a run of one short round lets
// two builds take turns in a script of their own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "net/networking.h"
#include "share/endpoints.h"
#include "share/hasher.h"
#include "support/completion_port.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"

namespace {

int Rounds = 5;
std::string Seconds = "5";

std::string randomBytes(size_t size) {
  std::mt19937 generator(static_cast<uint32_t>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

std::string hexSha1(std::string_view bytes) {
  Sha1Context context;
  sha1Init(context);
  sha1Update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return toUtf8(toHex(sha1Final(context)));
}

bool servesExactly(const std::string& url, const std::string& bytes) {
  wHttpClient client;
  client.userAgent = u"wHttpClient";
  client.request(fromUtf8(url));
  return client.statusCode == 200 && std::string(client.responseBody.begin(), client.responseBody.end()) == bytes;
}

// Requests per second that wrk reached on url; negative when wrk failed or saw errors.
double wrkRate(const std::string& url) {
  const std::string command =
      "wrk -t2 -c100 -d" + Seconds + "s -H 'User-Agent: wHttpClient' '" + url + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  double rate = -1;
  bool errors = false;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    if (text.starts_with("Requests/sec:")) rate = std::atof(text.c_str() + 13);
    if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos) errors = true;
  }
  pclose(pipe);
  return errors ? -1 : rate;
}

struct Spread {
  double median, low, high;
};
Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) Rounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) Seconds = std::to_string(std::max(1, std::atoi(argv[2])));
  startNetworking();
  createCompletionPort();
  TempDir folder;
  const std::vector<std::pair<std::string, std::string>> files = {{"big.bin", randomBytes(1 << 20)},
                                                                  {"small.bin", randomBytes(1 << 10)}};
  for (const auto& [name, bytes] : files) folder.write(fromUtf8(name), bytes);
  ModuleDirectory = folder.file(u"");
  wHttpShare share;
  share.hasher = std::make_shared<wHasher>();
  share.hasher->directory = ModuleDirectory;
  share.hasher->scan();
  if (share.httpServer->start(0, 0) != 0) return 1;
  // nginx as deployed: one worker process per processor, as the share uses every processor.
  NginxServer nginx;
  nginx.workers = static_cast<int>(std::thread::hardware_concurrency());
  const uint16_t nginxPort = nginx.start(folder.path());

  int status = 0;
  for (const auto& [name, bytes] : files) {
    const std::string ours = "http://127.0.0.1:" + std::to_string(share.httpServer->port()) + "/GetFile?hash=" +
                             hexSha1(bytes) + "&size=" + std::to_string(bytes.size());
    const std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort) + "/" + name;
    if (!servesExactly(ours, bytes) || !servesExactly(theirs, bytes)) {
      std::fprintf(stderr, "%s is not served whole\n", name.c_str());
      return 1;
    }
    std::vector<double> shareRates, nginxRates;
    for (int round = 0; round < Rounds; ++round) {
      shareRates.push_back(wrkRate(ours));
      nginxRates.push_back(wrkRate(theirs));
      if (shareRates.back() < 0 || nginxRates.back() < 0) status = 1;
    }
    const Spread a = spreadOf(shareRates), b = spreadOf(nginxRates);
    std::printf("%s (%zu bytes), requests/s, median (min-max) of %d rounds in turns:\n", name.c_str(), bytes.size(), Rounds);
    std::printf("  /GetFile %.0f (%.0f-%.0f)\n  nginx    %.0f (%.0f-%.0f)\n  ratio    %.2f\n", a.median, a.low, a.high,
                b.median, b.low, b.high, a.median / b.median);
  }
  share.httpServer->stop();
  nginx.stop();
  cleanupNetworking();
  shutdownCompletionEngine();
  return status;
}
