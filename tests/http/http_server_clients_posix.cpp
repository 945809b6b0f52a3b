// The server against real clients (curl, and Python's websockets from Debian's python3-websockets), and
// the cases that run on Linux only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/common/loopback.h"
#include "tests/common/temp_dir.h"
#include "tests/http/server_fixture.h"

namespace {

// Standard output of a shell command; the commands here are fixed text and numbers.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char block[4096];
  for (size_t read = 0; (read = std::fread(block, 1, sizeof block, pipe)) != 0;) output.append(block, read);
  ::pclose(pipe);
  return output;
}

class HttpServerCurl : public ::testing::Test {
protected:
  std::string url(std::string_view target) const {
    return "'http://127.0.0.1:" + std::to_string(server_.port()) + std::string(target) + "'";
  }
  std::string curl(std::string_view arguments) const {
    return run("curl --silent --show-error --max-time 60 " + std::string(arguments) + " 2>&1");
  }

  TestServer server_;
};

TEST_F(HttpServerCurl, KeepsTheConnectionAliveAcrossRequests) {
  const std::string output =
      curl("--write-out '[%{http_code} %{num_connects}]' " + url("/hello") + " " + url("/a?q=%E2%82%AC") + " " +
           url("/missing"));
  EXPECT_EQ(output, "hello[200 1]path=/a;q=\xE2\x82\xAC[200 0][404 0]");
  std::lock_guard<std::mutex> lock(server_.waitLock());
  EXPECT_EQ(server_.connected, 1);
}

TEST_F(HttpServerCurl, HeadAndPostGetTheirHeadsOnly) {
  EXPECT_EQ(curl("--head " + url("/hello")), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(curl("--include --request POST " + url("/hello") + " " + url("/hello")),
            "HTTP/1.1 405 MethodNotAllowed\r\nContent-Length: 0\r\n\r\nHTTP/1.1 405 MethodNotAllowed\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(curl("--include --data 'a=b' " + url("/hello")),
            "HTTP/1.1 405 MethodNotAllowed\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpServerCurl, DownloadsAStreamedBody) {
  TempDir folder;
  const std::filesystem::path file = folder.path() / "body.bin";
  const std::string output = curl("--write-out '%{http_code} %{size_download}' --output '" + file.string() + "' " +
                                  url("/stream?size=3000000&chunk=65536"));
  EXPECT_EQ(output, "200 3000000");
  EXPECT_TRUE(readFile(file) == streamBytes(0, 3000000));
}

TEST_F(HttpServerCurl, ConnectionCloseEndsTheConnection) {
  EXPECT_EQ(curl("--header 'Connection: close' --write-out '[%{num_connects}]' " + url("/hello") + " " +
                 url("/hello")),
            "hello[1]hello[1]");
  ASSERT_TRUE(server_.waitFor([&] { return server_.closed == 2; }));
}

// The Python client checks the handshake itself (status, Upgrade, Connection, Sec-WebSocket-Accept)
// and masks its frames; the server unmasks them and the test server echoes them back.
TEST(HttpServerWebSocketClient, PythonWebsocketsExchangesFrames) {
  TestServer server;
  const std::string script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], ping_interval=None, close_timeout=5) as socket:
        await socket.send("hello")
        print(await socket.recv())
        await socket.send(bytes(range(256)) * 4)
        echo = await socket.recv()
        print(len(echo), echo == bytes(range(256)) * 4)
asyncio.run(main())
)";
  const std::string output = run("/usr/bin/python3 -c '" + script + "' ws://127.0.0.1:" +
                                 std::to_string(server.port()) + "/socket 2>&1");
  EXPECT_EQ(output, "hello\n1024 True\n");
  ASSERT_TRUE(server.waitFor([&] { return server.frames.size() == 2 && server.closed == 1; }));
  EXPECT_TRUE(server.frames[0].isText);
  EXPECT_FALSE(server.frames[1].isText);
}

// Connections keep arriving while the server stops and goes away: accepts that complete during the
// stop must not reach the server afterwards. Linux only: under wine a listener closed while one of its
// accepts completes can stay alive, which keeps the live-socket count from ever reaching zero.
TEST(HttpServerLifetime, StopsWhileClientsKeepConnecting) {
  for (int round = 0; round < 20; ++round) {
    auto server = std::make_unique<TestServer>();
    const uint16_t port = server->port();
    std::atomic<bool> done = false;
    std::thread clients([&] {
      while (!done) loopback::knock(port);
    });
    ASSERT_TRUE(server->waitFor([&] { return server->connected >= 5; }));
    server->stop();
    EXPECT_EQ(server->connectionCount(), 0u);
    server.reset();
    done = true;
    clients.join();
  }
}

// SO_REUSEADDR lets a second socket bind a port only on Windows' terms, so this runs where binding a
// port that is listened on fails.
TEST(HttpServerLifetime, PortInUseIsReportedAndLeavesTheServerStopped) {
  TestServer first;
  wHttpServer second;
  EXPECT_EQ(second.start(0, first.port()), 10048u);
  EXPECT_EQ(second.maxRequestSize(), 0u);
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(first.maxRequestSize(), 4096u);
}

}  // namespace
