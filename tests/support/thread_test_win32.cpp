/*
 * Reads back the Windows thread description that wThread::start sets, from inside the task, and
 * compares it with the requested name. Names longer than 63 UTF-16 units are cut to 63, and
 * non-ASCII names survive unchanged. With the description entry cleared, naming must fail quietly
 * and leave the thread with the same description as the caller.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/thread.h"
#include "support/wide.h"
#include "tests/common/wait_until.h"

namespace {

using GetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

std::u16string currentThreadDescription() {
  // GetThreadDescription is looked up at run time, so the tests still load where kernel32 lacks
  // it.
  const auto getThreadDescription = reinterpret_cast<GetThreadDescriptionCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR description = nullptr;
  // "?" stands for both a missing function and a failed call.
  if (!getThreadDescription || FAILED(getThreadDescription(GetCurrentThread(), &description))) return u"?";
  std::u16string text(fromWide(description));
  // The description is allocated by the API and must be released with LocalFree.
  LocalFree(description);
  return text;
}

std::u16string nameSeenByThread(std::u16string_view displayName) {
  wThread thread;
  std::u16string seen;
  thread.task = [&] { seen = currentThreadDescription(); };
  thread.start(displayName);
  EXPECT_TRUE(waitUntil([&] { return !thread.isRunning(); }));
  return seen;
}

}  // namespace

TEST(ThreadName, DescriptionHoldsTheNameCutToSixtyThreeUnits) {
  findThreadDescription();
  // The test is skipped rather than failed when the entry point was not found.
  if (!ThreadDescriptionEntry) GTEST_SKIP() << "this system has no SetThreadDescription";
  EXPECT_EQ(nameSeenByThread(u"wHasher"), u"wHasher");
  EXPECT_EQ(nameSeenByThread(std::u16string(70, u'n')), std::u16string(63, u'n'));
  EXPECT_EQ(nameSeenByThread(u"\uD55C\uAE00 \uC774\uB984"), u"\uD55C\uAE00 \uC774\uB984");
}

TEST(ThreadName, WithoutDescriptionsTheNamingExceptionIsSwallowed) {
  void* const saved = ThreadDescriptionEntry;
  ThreadDescriptionEntry = nullptr;
  SetThreadName(u"wLogger");
  // Both threads report the same text, whether that is an empty description or "?".
  EXPECT_EQ(nameSeenByThread(u"wIocp #1"), currentThreadDescription()) << "no description was set";
  // EXPECT_EQ does not return on failure, so the saved entry is always restored.
  ThreadDescriptionEntry = saved;
}
