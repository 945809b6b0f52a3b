// Name resolution through the engine, the machine's address list and the address texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "net/address.h"
#include "net/dns.h"
#include "support/event.h"
#include "tests/net/net_test.h"

namespace {

// Lays out an IPv4 address as the tests expect it in the storage: the port in big-endian first,
// then the four address bytes. Port 80 becomes 0x00, 0x50.
wSockaddrStorage ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  wSockaddrStorage address;
  address.family = kFamilyIPv4;
  const uint8_t bytes[6] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), a, b, c, d};
  std::memcpy(address.data, bytes, sizeof bytes);
  return address;
}

// The port takes the first two bytes, and the 16 address bytes start at offset 6; the bytes
// between them keep their default values.
wSockaddrStorage ipv6(std::initializer_list<uint8_t> addressBytes, uint16_t port) {
  wSockaddrStorage address;
  address.family = kFamilyIPv6;
  address.data[0] = static_cast<uint8_t>(port >> 8);
  address.data[1] = static_cast<uint8_t>(port);
  std::copy(addressBytes.begin(), addressBytes.end(), address.data + 6);  // after the flow information
  return address;
}

// Copies the bytes in written order, so the integer holds the address in network order whatever
// the host's byte order.
uint32_t networkAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

// On a little-endian host, port 80 comes back as the integer 0x5000.
uint16_t networkPort(uint16_t port) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

TEST(AddressText, FormatsSocketAddressesByFamily) {
  wSockaddrStorage unknownFamily = ipv4(10, 0, 0, 1, 80);
  // Family 17 is neither IPv4 nor IPv6, so, like the default storage, it must format as empty
  // text.
  unknownFamily.family = 17;
  const struct {
    wSockaddrStorage address;
    std::u16string text;
  } cases[] = {
      {ipv4(192, 168, 0, 5, 80), u"192.168.0.5:80"},
      {ipv4(0, 0, 0, 0, 0), u"0.0.0.0:0"},
      {ipv4(255, 255, 255, 255, 65535), u"255.255.255.255:65535"},
      {ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443), u"[::1]:443"},
      {ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a}, 8080), u"[2001:db8::2a]:8080"},
      {wSockaddrStorage{}, u""},
      {unknownFamily, u""},
  };
  for (const auto& [address, text] : cases) {
    EXPECT_EQ(formatSocketAddress(address), text) << "family " << address.family;
  }
}

TEST(AddressText, FormatsIPv4WithThePortInHostOrder) {
  // Both arguments are in network order, and the printed port is converted back: 1011 is stored as
  // bytes 0x03, 0xF3 and prints as 1011.
  EXPECT_EQ(formatIPv4(networkAddress(192, 168, 0, 5), networkPort(80)), u"192.168.0.5:80");
  EXPECT_EQ(formatIPv4(networkAddress(127, 0, 0, 1), networkPort(1011)), u"127.0.0.1:1011");
  EXPECT_EQ(formatIPv4(0, 0), u"0.0.0.0:0");
}

TEST(LocalAddresses, ListsTheLoopbackAddress) {
  const std::vector<wUnicastAddress> addresses = listLocalAddresses();
  ASSERT_FALSE(addresses.empty());
  const bool hasLoopback = std::any_of(addresses.begin(), addresses.end(), [](const wUnicastAddress& entry) {
    return entry.address.address == networkAddress(127, 0, 0, 1);
  });
  EXPECT_TRUE(hasLoopback);
  // Every listed entry must be IPv4 with port 0.
  for (const wUnicastAddress& entry : addresses) {
    EXPECT_EQ(entry.address.family, kFamilyIPv4);
    EXPECT_EQ(entry.address.port, 0);
  }
}

TEST(Dns, ResolvesLocalhostToIPv4WithPortZero) {
  // Port 80 is passed in, but every result is expected to carry port 0.
  const wDns result = wDns::query(u"localhost", 80);
  ASSERT_EQ(result.error, 0);
  ASSERT_FALSE(result.addresses.empty());
  for (const wSockaddrStorage& address : result.addresses) {
    EXPECT_EQ(address.family, kFamilyIPv4);
    EXPECT_EQ(formatSocketAddress(address).substr(0, 4), u"127.");
    EXPECT_EQ(formatSocketAddress(address).substr(formatSocketAddress(address).size() - 2), u":0");
  }
}

TEST(Dns, UnknownNameGivesTheResolverErrorAndNoAddresses) {
  // A name under .invalid must fail with a nonzero error code and return no addresses.
  const wDns result = wDns::query(u"no-such-host.invalid", 80);
  EXPECT_NE(result.error, 0);
  EXPECT_TRUE(result.addresses.empty());
}

TEST(Dns, CallbackRunsOnceOnAnotherThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id callbackThread;
  int calls = 0;
  wEvent done;
  resolveAsync(u"localhost", [&](wDns& result) {
    callbackThread = std::this_thread::get_id();
    EXPECT_EQ(result.error, 0);
    ++calls;
    done.set();
  });
  // Waiting on the event means the callback has already set the fields and the count before they
  // are read.
  done.wait();
  EXPECT_NE(callbackThread, caller);
  EXPECT_EQ(calls, 1);
}

}  // namespace
