/*
 * Converts raw IPv4 or IPv6 address bytes to text through InetNtopW, and lists the machine's IPv4
 * unicast addresses from the IP helper table. The static assertions tie the program's address
 * structures and family numbers to the Winsock ones, so both functions can pass or copy raw bytes
 * without converting them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

#include "net/address.h"
#include "net/net_system.h"
#include "support/wide.h"

static_assert(sizeof(wSockaddrIn) == sizeof(sockaddr_in));
static_assert(sizeof(wSockaddrStorage) == sizeof(SOCKADDR_STORAGE));
static_assert(AF_INET == kFamilyIPv4 && AF_INET6 == kFamilyIPv6);

std::u16string systemAddressText(uint16_t family, const uint8_t* address) {
  wchar_t text[65] = {};
  // A failed conversion yields an empty string rather than partial text.
  if (InetNtopW(family, address, text, 65) == nullptr) return {};
  return std::u16string(fromWide(text));
}

std::vector<wUnicastAddress> listLocalAddresses() {
  std::vector<wUnicastAddress> addresses;
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (GetUnicastIpAddressTable(AF_INET, &table) != NO_ERROR) return addresses;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    // Only addresses whose duplicate detection has settled as preferred are listed; tentative,
    // duplicate or deprecated ones are skipped.
    if (row.DadState != IpDadStatePreferred) continue;
    wUnicastAddress entry;
    std::memcpy(static_cast<void*>(&entry.address), &row.Address.Ipv4, sizeof entry.address);
    entry.interfaceIndex = row.InterfaceIndex;
    entry.prefixLength = row.OnLinkPrefixLength;
    addresses.push_back(entry);
  }
  FreeMibTable(table);
  return addresses;
}
