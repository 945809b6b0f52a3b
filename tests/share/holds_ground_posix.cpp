// OrxShare when clients take every descriptor they can: its own work (scanning the folder, hashing
// what changed) still gets the descriptors it needs, and a scan that cannot list the folder keeps the
// table it had instead of publishing an empty one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "share/endpoints.h"
#include "share/hasher.h"
#include "tests/common/engine_environment.h"
#include "tests/common/temp_dir.h"

namespace {

std::set<std::u16string> sharedPaths(const wHasher& hasher) {
  std::set<std::u16string> paths;
  for (const auto& [path, record] : *hasher.pathSnapshot()) paths.insert(path);
  return paths;
}

// Sets the soft descriptor limit for the test's time, and puts the one before back afterwards.
class DescriptorLimit {
public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &before_);
    rlimit limited = before_;
    limited.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
  rlimit before_{};
};

// The lowest descriptor the process would be given next: a limit there leaves it none.
rlim_t nextDescriptor() {
  const int probe = dup(0);
  close(probe);
  return static_cast<rlim_t>(probe);
}

TEST(ShareHoldsItsGround, AScanThatCannotListTheFolderKeepsTheTable) {
  TempDir folder;
  folder.write(u"kept.bin", "kept");
  wHasher hasher;
  hasher.directory = folder.file(u"");
  ASSERT_TRUE(hasher.scan());
  const auto before = hasher.pathSnapshot();
  folder.write(u"new.bin", "new");
  {
    const DescriptorLimit none(nextDescriptor());
    EXPECT_FALSE(hasher.scan());
  }
  EXPECT_EQ(hasher.pathSnapshot(), before);
  EXPECT_TRUE(hasher.scan());
  EXPECT_EQ(sharedPaths(hasher), (std::set<std::u16string>{u"kept.bin", u"new.bin"}));
}

// A child process opens as many connections as it can and holds them without a word.
class ConnectionHoarder {
public:
  ConnectionHoarder(uint16_t port, int connections) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) hoard(port, connections, ready[1]);
    close(ready[1]);
    char done = 0;
    EXPECT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
  }
  ~ConnectionHoarder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ConnectionHoarder(const ConnectionHoarder&) = delete;
  ConnectionHoarder& operator=(const ConnectionHoarder&) = delete;

private:
  [[noreturn]] static void hoard(uint16_t port, int connections, int ready) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < connections; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      if (client < 0) break;
      if (connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) close(client);
    }
    const char done = 1;
    if (write(ready, &done, 1) != 1) _exit(1);
    for (;;) pause();
  }

  pid_t pid_ = -1;
};

TEST(ShareHoldsItsGround, ClientsThatTakeEveryConnectionLeaveTheHasherItsDescriptors) {
  TempDir folder;
  folder.write(u"kept.bin", "kept");
  const DescriptorLimit limited(256);
  wHttpShare share;
  share.hasher = std::make_shared<wHasher>();
  share.hasher->directory = folder.file(u"");
  ASSERT_TRUE(share.hasher->scan());
  share.httpServer->limits.connectionsPerSource = 100000;
  ASSERT_EQ(share.httpServer->start(0, 0), 0u);
  {
    const ConnectionHoarder hoarder(share.httpServer->port(), 400);
    ASSERT_EQ(share.httpServer->maxConnections(), 256u - 128u);
    while (share.httpServer->connectionCount() < share.httpServer->maxConnections()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    folder.write(u"sub/new.bin", "new");
    EXPECT_TRUE(share.hasher->scan());
    EXPECT_EQ(sharedPaths(*share.hasher), (std::set<std::u16string>{u"kept.bin", u"sub/new.bin"}));
  }
  share.httpServer->stop();
}

}  // namespace
