#include "net/address.h"

#include <cstring>

#include "net/net_system.h"
#include "support/format.h"

static uint16_t hostOrderPort(uint16_t networkPort) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&networkPort);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::u16string formatIPv4(uint32_t address, uint16_t port) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  return formatText(u"{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], hostOrderPort(port));
}

std::u16string formatSocketAddress(const wSockaddrStorage& address) {
  // sockaddr_in and sockaddr_in6 share their start: family, port; then the IPv4 address, or the flow
  // information and the IPv6 address.
  uint16_t port;
  std::memcpy(&port, address.data, sizeof port);
  if (address.family == kFamilyIPv4) {
    return formatText(u"{}:{}", systemAddressText(kFamilyIPv4, address.data + 2), hostOrderPort(port));
  }
  if (address.family == kFamilyIPv6) {
    return formatText(u"[{}]:{}", systemAddressText(kFamilyIPv6, address.data + 6), hostOrderPort(port));
  }
  return {};
}
