/*
 * Checks the name a POSIX thread actually gets from wThread::start by reading it back with
 * pthread_getname_np from inside the task. Long names come back cut to 15 bytes, and the cut is
 * checked on non-ASCII input. An empty name leaves the thread with whatever name it inherited.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "support/thread.h"
#include "tests/common/wait_until.h"

namespace {

std::string currentThreadName() {
  // The buffer is zeroed, so the result is an empty string if the call fails.
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

std::string nameSeenByThread(std::u16string_view displayName) {
  wThread thread;
  std::string seen;
  thread.task = [&] { seen = currentThreadName(); };
  thread.start(displayName);
  EXPECT_TRUE(waitUntil([&] { return !thread.isRunning(); }));
  return seen;
}

}  // namespace

TEST(ThreadName, LinuxKeepsFifteenBytesWithoutSplittingACharacter) {
  const struct {
    std::u16string displayName;
    std::string linuxName;
  } cases[] = {
      {u"wLogger", "wLogger"},
      {u"wIocp #0", "wIocp #0"},
      {std::u16string(70, u'a'), std::string(15, 'a')},
      {u"ab\uAC00\uB098\uB2E4\uB77C\uB9C8", "ab\xEA\xB0\x80\xEB\x82\x98\xEB\x8B\xA4\xEB\x9D\xBC"},
      {u"\uAC00\uB098\uB2E4\uB77C\uB9C8z", "\xEA\xB0\x80\xEB\x82\x98\xEB\x8B\xA4\xEB\x9D\xBC\xEB\xA7\x88"},
  };
  // Seventy 'a' units come back as exactly 15 bytes; the two non-ASCII cases pin where the cut
  // lands.
  for (const auto& c : cases) EXPECT_EQ(nameSeenByThread(c.displayName), c.linuxName);
}

TEST(ThreadName, AnEmptyNameLeavesTheThreadUnnamed) {
  EXPECT_EQ(nameSeenByThread(u""), currentThreadName()) << "a new thread keeps its creator's name";
}
