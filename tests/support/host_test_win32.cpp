#include <gtest/gtest.h>
#include <windows.h>

#include <objbase.h>

#include <string>
#include <thread>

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

// The rule itself needs the Windows Firewall service (wine's stands in for it only in part). What must
// hold whatever the firewall answers: replacing a rule of the same name gives the answer that adding it
// gave, and the calling thread's COM state is left as it was found: no apartment left behind on a thread
// that had none, and the apartment of a thread that had one (of another kind) not ended.
TEST(Host, ReplacingTheFirewallRuleAnswersAsAddingItAndLeavesCOMAsFound) {
  struct Case {
    bool threadHasApartment;
    HRESULT initialisingAfterwards;  // S_OK: no apartment; S_FALSE: the thread's own is still there
  };
  for (const Case& test : {Case{false, S_OK}, Case{true, S_FALSE}}) {
    bool added = false;
    bool replaced = false;
    HRESULT afterwards = E_FAIL;
    std::thread([&] {
      if (test.threadHasApartment) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      added = addFirewallRule(u"OrxUpdater test rule", u"");
      replaced = addFirewallRule(u"OrxUpdater test rule", u"");
      afterwards = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (SUCCEEDED(afterwards)) CoUninitialize();
      if (test.threadHasApartment) CoUninitialize();
    }).join();
    EXPECT_EQ(replaced, added) << "thread with an apartment: " << test.threadHasApartment;
    EXPECT_EQ(afterwards, test.initialisingAfterwards) << "thread with an apartment: " << test.threadHasApartment;
  }
}
