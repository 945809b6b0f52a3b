#pragma once
// Socket address records laid out as the system's sockaddr_in and SOCKADDR_STORAGE (the same layout on
// Windows and Linux), so portable code can carry them without platform headers.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t kFamilyIPv4 = 2;   // AF_INET
constexpr uint16_t kFamilyIPv6 = 23;  // AF_INET6 as Windows numbers it; the POSIX layer translates

struct wSockaddrIn {
  uint16_t family = kFamilyIPv4;
  uint16_t port = 0;     // network byte order
  uint32_t address = 0;  // network byte order
  uint8_t zero[8] = {};
};
static_assert(sizeof(wSockaddrIn) == 16);

struct alignas(8) wSockaddrStorage {
  uint16_t family = 0;
  uint8_t data[126] = {};
};
static_assert(sizeof(wSockaddrStorage) == 128);

// A port in network byte order, as wSockaddrIn carries it.
constexpr uint16_t networkOrder(uint16_t port) {
  return static_cast<uint16_t>(std::endian::native == std::endian::little ? (port << 8 | port >> 8) : port);
}

// "{}.{}.{}.{}:{}": address and port in network byte order, the port printed in host order.
std::u16string formatIPv4(uint32_t address, uint16_t port);
// "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6, empty for any other family.
std::u16string formatSocketAddress(const wSockaddrStorage& address);

// One row of the unicast address table (the fields the program uses).
struct wUnicastAddress {
  wSockaddrIn address;
  uint32_t interfaceIndex = 0;
  uint8_t prefixLength = 0;
};
// The machine's IPv4 unicast addresses in the preferred state, in the system's order.
std::vector<wUnicastAddress> listLocalAddresses();
