// Serves a 1 MiB and a 1 KiB file with wHttpServer (the file attached to the request and read in
// 64 KiB parts, as the share service serves files) and with nginx (one worker, sendfile), and loads both
// in turns with the same keep-alive clients on loopback. Prints requests and megabytes per second of
// each (megabytes of body) and the ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_server.h"
#include "net/networking.h"
#include "support/completion_port.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/common/loopback.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"

namespace {

constexpr int kClients = 8;
constexpr auto kRoundTime = std::chrono::seconds(3);
constexpr int kRounds = 5;
constexpr uint32_t kPart = 65536;

class FileServer : public wHttpServer {
public:
  explicit FileServer(const TempDir& root) : root_(root) {}
  ~FileServer() { stop(); }

  void onHttpRequest(wHttpServerHttpContext* context) override {
    if (context->bytesSent == 0 && !attach(context)) return;
    wByteBuffer& body = context->responseBody;
    if (body.capacity < kPart) body.grow(kPart - body.capacity);
    const wTransferResult read = context->bodySource->transfer(kTransferRead, context->bytesSent, body.data, kPart);
    body.size = read.error == 0 ? read.transferred : 0;
  }

private:
  bool attach(wHttpServerHttpContext* context) {
    if (context->path != u"/large.bin" && context->path != u"/small.bin") {
      context->status = 404;
      return false;
    }
    auto file = std::make_unique<wFile>();
    if (file->open(root_.file(context->path.substr(1)), true, false, true, false, false, kOpenExisting, 0) != 0) {
      context->status = 500;
      return false;
    }
    context->responseHeaders[u"Content-Length"] = fromUtf8(std::to_string(file->size()));
    context->bodySource = std::move(file);
    return true;
  }

  const TempDir& root_;
};

std::string randomBytes(size_t count) {
  std::mt19937 generator(5);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// One keep-alive client that asks for path again and again until the round ends. nginx ends a
// connection after 1000 requests, so a client connects again when its connection ends.
struct Load {
  uint64_t responses = 0;
  uint64_t bytes = 0;
  bool failed = false;
};

// Receives into buffered until it holds at least size bytes; false when the stream ends first.
bool receiveAtLeast(loopback::Socket socket, std::string& buffered, size_t size) {
  while (buffered.size() < size) {
    const std::string part = loopback::receive(socket, 1 << 16);
    if (part.empty()) return false;
    buffered += part;
  }
  return true;
}

// The size of the first response in buffered (head and body), receiving as much as it needs; 0 when
// the stream ends first. bodyLength is set to the size of its body.
size_t receiveResponse(loopback::Socket socket, std::string& buffered, size_t& bodyLength) {
  size_t headEnd;
  while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (!receiveAtLeast(socket, buffered, buffered.size() + 1)) return 0;
  }
  const size_t lengthAt = buffered.find("Content-Length: ");
  bodyLength = lengthAt < headEnd ? std::stoull(buffered.substr(lengthAt + 16)) : 0;
  return receiveAtLeast(socket, buffered, headEnd + 4 + bodyLength) ? headEnd + 4 + bodyLength : 0;
}

Load loadConnection(uint16_t port, const std::string& path, std::chrono::steady_clock::time_point end) {
  Load load;
  loopback::Socket socket = loopback::connect(port);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: wHttpClient\r\n\r\n";
  std::string buffered;
  bool answered = true;  // the last request on this connection got its response
  while (std::chrono::steady_clock::now() < end) {
    size_t bodyLength = 0;
    const size_t whole = loopback::sendAll(socket, request) ? receiveResponse(socket, buffered, bodyLength) : 0;
    if (whole == 0) {
      // A connection that ends without answering its first request is a failure.
      loopback::close(std::exchange(socket, loopback::kNoSocket));
      if (answered) socket = loopback::connect(port);
      load.failed = socket == loopback::kNoSocket;
      if (load.failed) break;
      buffered.clear();
      answered = false;
      continue;
    }
    answered = true;
    load.bytes += bodyLength;
    ++load.responses;
    buffered.erase(0, whole);
  }
  if (socket != loopback::kNoSocket) loopback::close(socket);
  return load;
}

struct Rate {
  double requests = 0;
  double megabytes = 0;
};

Rate loadServer(uint16_t port, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + kRoundTime;
  std::vector<Load> loads(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { loads[i] = loadConnection(port, path, end); });
  for (std::thread& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Rate rate;
  for (const Load& load : loads) {
    if (load.failed) std::fprintf(stderr, "a connection to port %u failed on %s\n", port, path.c_str());
    rate.requests += static_cast<double>(load.responses) / seconds;
    rate.megabytes += static_cast<double>(load.bytes) / 1e6 / seconds;
  }
  return rate;
}

}  // namespace

int main() {
  startNetworking();
  createCompletionPort();
  {
    TempDir root;
    root.write(u"large.bin", randomBytes(1 << 20));
    root.write(u"small.bin", randomBytes(1 << 10));
    FileServer server(root);
    if (server.start(0, 0) != 0) return 1;
    NginxServer nginx;
    nginx.start(root.path());
    std::printf("wHttpServer on port %u, nginx on port %u\n", server.port(), nginx.port());
    for (const char* path : {"/large.bin", "/small.bin"}) {
      std::vector<double> ours;
      std::vector<double> theirs;
      // Rounds taken in turns, so that both see the same state of the machine.
      for (int round = 0; round < kRounds; ++round) {
        ours.push_back(loadServer(server.port(), path).requests);
        theirs.push_back(loadServer(nginx.port(), path).requests);
      }
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      const double ourMedian = ours[kRounds / 2];
      const double theirMedian = theirs[kRounds / 2];
      std::printf("%s, %d keep-alive clients, requests/s, median (min-max) of %d rounds of %lld s:\n", path, kClients,
                  kRounds, static_cast<long long>(kRoundTime.count()));
      std::printf("  wHttpServer %8.0f (%.0f-%.0f)\n", ourMedian, ours.front(), ours.back());
      std::printf("  nginx       %8.0f (%.0f-%.0f)\n", theirMedian, theirs.front(), theirs.back());
      std::printf("  wHttpServer / nginx %.2f\n", ourMedian / theirMedian);
    }
    nginx.stop();
    server.stop();
  }
  cleanupNetworking();
  shutdownCompletionEngine();
  return 0;
}
