// "If-Modified-Since" for download files whose time lies far in the future, which tmpfs can hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "http/http_client.h"
#include "support/text.h"
#include "tests/common/scripted_server.h"

namespace {

// The header when the time has an HTTP-date (up to the year 9999), none after it.
TEST(HttpClientFileTime, IfModifiedSinceOnlyForTimesWithAnHttpDate) {
  char folder[] = "/dev/shm/orx-ims-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/target.bin";
  const struct {
    int64_t seconds;
    std::string header;
  } cases[] = {
      {253402300799, "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"},
      {253402300800, ""},        // 1 January 10000
      {1'000'000'000'000, ""},  // past the largest file time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::fclose(std::fopen(file.c_str(), "w"));
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ScriptedServer server([](const std::string&) { return ScriptedServer::Answer{"HTTP/1.1 304 Not Modified\r\n\r\n"}; });
    wHttpClient client;
    client.downloadPath = fromUtf8(file);
    client.request(fromUtf8("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_EQ(client.statusCode, 304u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n" +
                                        c.header + "\r\n");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
