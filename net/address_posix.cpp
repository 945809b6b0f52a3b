/*
 * Lists the machine's IPv4 unicast addresses through a netlink route socket and turns binary
 * addresses into text with inet_ntop. listLocalAddresses opens the socket, sends one dump request,
 * then reads reply messages until the end marker and adds each usable address row to the vector. A
 * failed send, a failed read or an error message part way gives an empty list, not a partial one.
 */
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/address.h"
#include "net/net_system.h"
#include "support/text.h"

static_assert(sizeof(wSockaddrIn) == sizeof(sockaddr_in));
static_assert(sizeof(wSockaddrStorage) == sizeof(sockaddr_storage));
// Only AF_INET is checked: kFamilyIPv6 follows the Windows numbering, and systemAddressText maps
// it to AF_INET6 itself.
static_assert(AF_INET == kFamilyIPv4);

std::u16string systemAddressText(uint16_t family, const uint8_t* address) {
  // 65 bytes exceed INET6_ADDRSTRLEN (46), so any IPv6 text fits; a failed conversion gives an
  // empty text.
  char text[65] = {};
  if (inet_ntop(family == kFamilyIPv6 ? AF_INET6 : AF_INET, address, text, sizeof text) == nullptr) return {};
  return fromUtf8(text);
}

namespace {

// Only preferred addresses are usable: not still checking for duplicates, not found duplicate, not
// being retired.
constexpr uint32_t kUnusableFlags = IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED;

bool requestAddressDump(int route) {
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_INET;
  return send(route, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
}

void addAddress(const nlmsghdr* header, std::vector<wUnicastAddress>& addresses) {
  const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
  if (message->ifa_family != AF_INET) return;
  uint32_t flags = message->ifa_flags;
  const void* local = nullptr;
  const void* address = nullptr;
  int length = IFA_PAYLOAD(header);
  for (const rtattr* attribute = IFA_RTA(message); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    // IFA_FLAGS holds the full 32-bit flags and replaces the 8-bit ifa_flags when the kernel sends
    // it.
    if (attribute->rta_type == IFA_FLAGS) std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
    if (attribute->rta_type == IFA_LOCAL) local = RTA_DATA(attribute);
    if (attribute->rta_type == IFA_ADDRESS) address = RTA_DATA(attribute);
  }
  if (flags & kUnusableFlags) return;
  // On point-to-point links IFA_LOCAL is the own address and IFA_ADDRESS the peer; without
  // IFA_LOCAL, IFA_ADDRESS is the own one.
  if (local == nullptr) local = address;
  if (local == nullptr) return;
  wUnicastAddress entry;
  // The four bytes stay in network byte order, as wSockaddrIn carries them.
  std::memcpy(&entry.address.address, local, sizeof entry.address.address);
  entry.interfaceIndex = message->ifa_index;
  entry.prefixLength = message->ifa_prefixlen;
  addresses.push_back(entry);
}

// Reads the dump's messages until its end; false when it fails part way.
bool readAddressDump(int route, std::vector<wUnicastAddress>& addresses) {
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t received = recv(route, buffer, sizeof buffer, 0);
    // The dump may span several reads; a closed or failing socket fails the whole dump.
    if (received <= 0) return false;
    int length = static_cast<int>(received);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type == RTM_NEWADDR) addAddress(header, addresses);
    }
  }
}

}  // namespace

std::vector<wUnicastAddress> listLocalAddresses() {
  std::vector<wUnicastAddress> addresses;
  const int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (route < 0) return addresses;
  if (!requestAddressDump(route) || !readAddressDump(route, addresses)) addresses.clear();
  close(route);
  return addresses;
}
