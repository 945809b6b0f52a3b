// Whom a started service answers: queriers on the subnet of the socket that received the query. The
// loopback network stands in for a LAN, its addresses for the hosts on it and beyond it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "share/datagram.h"
#include "share/hasher.h"
#include "tests/share/share_test.h"

namespace {

// A UDP socket on every local address at a system-chosen port: whatever reaches 127.x.y.z there.
class Listener {
public:
  Listener() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&any), &length);
    port_ = any.sin_port;
  }
  ~Listener() { close(socket_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }  // network byte order
  // The request id of the next answer to arrive, within a minute.
  std::optional<uint32_t> nextAnswer() const {
    pollfd entry{socket_, POLLIN, 0};
    uint8_t bytes[2048];
    if (poll(&entry, 1, 60000) != 1) return std::nullopt;
    const ssize_t count = recv(socket_, bytes, sizeof bytes, 0);
    if (count < 12) return std::nullopt;
    return static_cast<uint32_t>(bytes[8] | bytes[9] << 8 | bytes[10] << 16 | bytes[11] << 24);
  }

private:
  int socket_;
  uint16_t port_ = 0;
};

std::vector<uint8_t> queryFor(uint32_t requestId) {
  std::vector<wPacket> queries = composeQueries("HS", requestId, std::vector<wHttpShare::FileInfo>{recordOf(1)});
  queries[0].seal();
  return std::vector<uint8_t>(queries[0].data(), queries[0].data() + queries[0].size());
}

uint32_t loopbackAddress(uint32_t hostOrder) { return htonl(hostOrder); }

TEST(DatagramAnswering, OnlyQueriersOnTheReceivingSubnetAreAnswered) {
  wHttpShare share;
  share.hasher = std::make_shared<wHasher>();
  share.hasher->publish(std::vector<wHttpShare::FileInfo>{{digestOf(1), u"one", 1001}});
  auto bound = std::make_shared<wHttpShare::Socket>(share);
  ASSERT_EQ(bound->bindDatagram(loopbackAddress(0x7F000001), 0), 0);
  wHttpShare::Socket* socket = bound.get();
  share.sockets[loopbackAddress(0x7F000001)] = std::move(bound);  // closeSockets waits for it
  const Listener listener;
  const struct {
    const char* name;
    uint8_t prefixLength;
    uint32_t sender;  // host order
    bool answered;
  } cases[] = {
      {"/8, another host of it", 8, 0x7F000101, true},
      {"/24, a host beyond it", 24, 0x7F000101, false},
      {"/24, a host of it", 24, 0x7F000002, true},
      {"/32, another host", 32, 0x7F000002, false},
      {"/32, its own address", 32, 0x7F000001, true},
  };
  uint32_t requestId = 100;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    socket->prefixLength = test.prefixLength;
    const std::vector<uint8_t> query = queryFor(++requestId);
    share.onDatagram(*socket, query.data(), static_cast<uint32_t>(query.size()),
                     {kFamilyIPv4, listener.port(), loopbackAddress(test.sender)});
    // The service's own address is on every subnet of it: this answer comes either way, after the
    // one above if that one was sent.
    const std::vector<uint8_t> control = queryFor(++requestId);
    share.onDatagram(*socket, control.data(), static_cast<uint32_t>(control.size()),
                     {kFamilyIPv4, listener.port(), loopbackAddress(0x7F000001)});
    if (test.answered) {
      EXPECT_EQ(listener.nextAnswer(), requestId - 1);
    }
    EXPECT_EQ(listener.nextAnswer(), requestId);
  }
  share.closeSockets();
}

}  // namespace
