// Resolution and address listing against system state a test must not change for the whole machine:
// the disabled tests below run in a child of this program inside new namespaces (util-linux unshare, as
// root), one with its own /etc/hosts, one with its own network interfaces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "net/address.h"
#include "net/dns.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"

namespace {

// Runs disabled tests of this program again inside `unshare unshareOptions`, after the shell commands
// of setup. Passes when the child ran at least one test and all of them passed.
void runInNamespaces(const std::string& unshareOptions, const std::string& setup, const std::string& tests) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "unshare " + unshareOptions + " sh -c '" + setup + " && exec \"" + program +
                              "\" --gtest_also_run_disabled_tests --gtest_filter=" + tests + "' 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[4096];
  for (size_t read; (read = fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, read);
  const int status = pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output.find("[  PASSED  ] 0 tests"), std::string::npos) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
}

bool canMakeNamespaces() { return geteuid() == 0 && std::system("unshare --help >/dev/null 2>&1") == 0; }

std::set<std::u16string> texts(const wDns& result) {
  std::set<std::u16string> set;
  for (const wSockaddrStorage& address : result.addresses) set.insert(formatSocketAddress(address));
  return set;
}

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
  const std::set<std::u16string> expected = {u"127.0.0.11:0", u"127.0.0.12:0", u"127.0.0.13:0", u"127.0.0.14:0"};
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

TEST(DISABLED_InHostsNamespace, NameWithOnlyIPv6AddressesGivesNoAddresses) {
  const wDns result = wDns::query(u"only6.orx.test", 80);
  EXPECT_EQ(result.error, 0);
  EXPECT_TRUE(result.addresses.empty());
}

TEST(LocalAddressesInNamespace, SkipsAddressesThatAreNotPreferred) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root and unshare for a private network";
  runInNamespaces("--net",
                  "ip link set lo up && ip addr add 10.9.9.8/32 dev lo && "
                  "ip addr add 10.9.9.9/32 dev lo preferred_lft 0 valid_lft forever",
                  "DISABLED_InNetworkNamespace.*");
}

TEST(DISABLED_InNetworkNamespace, ListsOnlyPreferredAddresses) {
  std::set<std::u16string> listed;
  for (const wUnicastAddress& entry : listLocalAddresses()) listed.insert(formatIPv4(entry.address.address, 0));
  EXPECT_EQ(listed, (std::set<std::u16string>{u"127.0.0.1:0", u"10.9.9.8:0"}));
}

}  // namespace
