// Resolution and address listing against system state a test must not change for the whole machine:
// the disabled tests below run in a child of this program inside new namespaces (util-linux unshare, as
// root), one with its own /etc/hosts, one with its own network interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "net/address.h"
#include "net/dns.h"
#include "support/text.h"
#include "tests/common/namespaces.h"
#include "tests/common/temp_dir.h"

namespace {

std::set<std::u16string> texts(const wDns& result) {
  std::set<std::u16string> set;
  for (const wSockaddrStorage& address : result.addresses) set.insert(formatSocketAddress(address));
  return set;
}

// Writes a private hosts file and bind-mounts it over /etc/hosts inside a new mount namespace,
// where private propagation keeps the mount from reaching the machine's own /etc/hosts. The
// disabled hosts tests then run there. several.orx.test gets four IPv4 entries and one IPv6 entry.
TEST(DnsHosts, ResolvesNamesFromTheHostsFile) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root and unshare for a private /etc/hosts";
  TempDir folder;
  const std::filesystem::path hosts = folder.write(u"hosts",
                                                   "127.0.0.11 several.orx.test\n"
                                                   "127.0.0.12 several.orx.test\n"
                                                   "127.0.0.13 several.orx.test\n"
                                                   "127.0.0.14 several.orx.test\n"
                                                   "::1 several.orx.test\n"
                                                   "127.0.0.21 single.orx.test\n"
                                                   "::2 only6.orx.test\n");
  runInNamespaces("--mount --propagation private", "mount --bind " + hosts.string() + " /etc/hosts",
                  "DISABLED_InHostsNamespace.*");
}

TEST(DISABLED_InHostsNamespace, SeveralAddressesComeBackInVaryingOrder) {
  // These four texts end in :0 although port 80 is asked for, and they leave out ::1, so the test
  // expects only the IPv4 entries and no port.
  const std::set<std::u16string> expected = {u"127.0.0.11:0", u"127.0.0.12:0", u"127.0.0.13:0", u"127.0.0.14:0"};
  // Each element is one whole order of results, so the set's size counts the distinct orders seen
  // across the 20 queries.
  std::set<std::vector<std::u16string>> orders;
  for (int i = 0; i < 20; ++i) {
    const wDns result = wDns::query(u"several.orx.test", 80);
    ASSERT_EQ(result.error, 0);
    ASSERT_EQ(result.addresses.size(), 4u);
    ASSERT_EQ(texts(result), expected);
    std::vector<std::u16string> order;
    for (const wSockaddrStorage& address : result.addresses) order.push_back(formatSocketAddress(address));
    orders.insert(order);
  }
  // 20 draws of one of 24 orders all alike happens once in 24^19 runs.
  EXPECT_GT(orders.size(), 1u);
}

TEST(DISABLED_InHostsNamespace, SingleAddressHasPortZero) {
  const wDns result = wDns::query(u"single.orx.test", 8080);
  ASSERT_EQ(result.error, 0);
  EXPECT_EQ(texts(result), std::set<std::u16string>{u"127.0.0.21:0"});
}

// The name's one entry is ::2, so the test expects the query to succeed with error 0 and return no
// addresses.
TEST(DISABLED_InHostsNamespace, NameWithOnlyIPv6AddressesGivesNoAddresses) {
  const wDns result = wDns::query(u"only6.orx.test", 80);
  EXPECT_EQ(result.error, 0);
  EXPECT_TRUE(result.addresses.empty());
}

TEST(LocalAddressesInNamespace, SkipsAddressesThatAreNotPreferred) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root and unshare for a private network";
  // Inside a new network namespace, brings lo up, which gives it 127.0.0.1. It then adds two /32
  // addresses, the second with a preferred lifetime of 0, so that address is still valid but not
  // preferred.
  runInNamespaces("--net",
                  "ip link set lo up && ip addr add 10.9.9.8/32 dev lo && "
                  "ip addr add 10.9.9.9/32 dev lo preferred_lft 0 valid_lft forever",
                  "DISABLED_InNetworkNamespace.*");
}

TEST(DISABLED_InNetworkNamespace, ListsOnlyPreferredAddresses) {
  std::set<std::u16string> listed;
  // Port 0 is passed, so each text ends in :0.
  for (const wUnicastAddress& entry : listLocalAddresses()) listed.insert(formatIPv4(entry.address.address, 0));
  EXPECT_EQ(listed, (std::set<std::u16string>{u"127.0.0.1:0", u"10.9.9.8:0"}));
}

}  // namespace
