// Connections beyond the limits, per source address and in all, are closed as they arrive; the ones
// admitted are served as before. The loopback network lends the clients addresses of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/http/server_fixture.h"

namespace {

// A connection to the server on 127.0.0.1 from the loopback address 127.0.0.{host}.
class ClientFrom {
public:
  ClientFrom(uint8_t host, uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | host);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  }
  ~ClientFrom() { ::close(socket_); }
  ClientFrom(const ClientFrom&) = delete;
  ClientFrom& operator=(const ClientFrom&) = delete;

  // Whether the server ended the connection within a minute (reading nothing else).
  bool isEndedByServer() const {
    pollfd entry{socket_, POLLIN, 0};
    char byte;
    return poll(&entry, 1, 60000) == 1 && recv(socket_, &byte, 1, 0) <= 0;
  }
  bool isServed() const {
    const std::string request = "GET /hello HTTP/1.1\r\nHost: test\r\n\r\n";
    if (!loopback::sendAll(socket_, request)) return false;
    return receiveExactly(socket_, okResponse("hello").size()) == okResponse("hello");
  }

private:
  int socket_;
};

TEST(HttpServerLimits, ConnectionsBeyondTheLimitsPerSourceAndInAllAreClosedAtOnce) {
  wHttpServerLimits limits;
  limits.connectionsPerSource = 2;
  limits.connections = 3;
  TestServer server(0, 0, limits);
  EXPECT_EQ(server.maxConnections(), 3u);
  const uint16_t port = server.port();
  auto first = std::make_unique<ClientFrom>(1, port);
  ClientFrom second(1, port);
  ASSERT_TRUE(server.waitFor([&] { return server.connected == 2; }));
  ClientFrom thirdOfOneSource(1, port);
  EXPECT_TRUE(thirdOfOneSource.isEndedByServer());
  ClientFrom otherSource(2, port);
  ASSERT_TRUE(server.waitFor([&] { return server.connected == 3; }));
  ClientFrom beyondAll(3, port);
  EXPECT_TRUE(beyondAll.isEndedByServer());
  EXPECT_TRUE(first->isServed());
  EXPECT_TRUE(second.isServed());
  EXPECT_TRUE(otherSource.isServed());

  first.reset();
  ASSERT_TRUE(server.waitFor([&] { return server.closed == 1; }));
  ClientFrom afterOneLeft(3, port);
  ASSERT_TRUE(server.waitFor([&] { return server.connected == 4; }));
  EXPECT_TRUE(afterOneLeft.isServed());
  std::lock_guard<std::mutex> lock(server.waitLock());
  EXPECT_EQ(server.connected, 4);  // the refused connections never reached the hooks
}

}  // namespace
