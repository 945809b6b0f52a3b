#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/host.h"

TEST(MachineIdentifier, IsStoredInTheVolatileRegistryKey) {
  const std::u16string identifier = machineIdentifier();
  ASSERT_EQ(identifier.size(), 36u);
  wchar_t stored[64] = {};
  DWORD size = sizeof(stored);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\_Volatile", L"_UniqueId", RRF_RT_REG_SZ, nullptr, stored, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(stored)), identifier);
  EXPECT_EQ(size, 37 * sizeof(wchar_t)) << "stored with its terminating zero";
}

// The rule itself needs the Windows Firewall service; what must hold everywhere is that replacing a
// rule of the same name ends, whatever the firewall answers.
TEST(Host, AddingTheFirewallRuleTwiceEnds) {
  addFirewallRule(u"OrxUpdater test rule", u"");
  addFirewallRule(u"OrxUpdater test rule", u"");
}
