// The updater fetching its manifest from real servers: nginx on loopback, a closed port, a server
// that never answers and a name that does not resolve, each domain tried in turn.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/gzip.h"
#include "tests/common/loopback.h"
#include "tests/common/nginx_server.h"
#include "tests/common/temp_dir.h"
#include "tests/scenario/updater_run.h"

namespace {

const std::string kManifest = R"({"files":[],"urlPrefix":"/files/"})";

// A listening socket on loopback that nobody accepts from: connections complete in the backlog and
// then hear nothing.
class SilentServer {
public:
  SilentServer() : socket_(loopback::listen()) {}
  ~SilentServer() { loopback::close(socket_); }
  uint16_t port() const { return loopback::localPort(socket_); }

private:
  loopback::Socket socket_;
};

std::string loopbackDomain(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string argumentFor(const std::vector<std::string>& domains, const std::string& pathAndQuery) {
  std::string list;
  for (const auto& domain : domains) list += (list.empty() ? "\"" : ",\"") + domain + "\"";
  return percentEncoded(R"({"domains":[)" + list + R"(],"pathAndQuery":")" + pathAndQuery + R"("})");
}

// The domains in the order the run logged them, starting with the bracketed one (the first asked).
std::vector<std::string> requestOrder(const std::string& domainsLine) {
  std::vector<std::string> items;
  size_t start = std::string("domains: ").size();
  size_t first = 0;
  while (start <= domainsLine.size()) {
    size_t end = domainsLine.find(", ", start);
    if (end == std::string::npos) end = domainsLine.size();
    std::string item = domainsLine.substr(start, end - start);
    if (item.size() >= 2 && item.front() == '[' && item.back() == ']') {
      item = item.substr(1, item.size() - 2);
      first = items.size();
    }
    items.push_back(item);
    start = end + 2;
  }
  std::rotate(items.begin(), items.begin() + static_cast<long>(first), items.end());
  return items;
}

struct Outcome {
  std::vector<std::string> lines;  // what the run logs after "Requesting..."
  bool served;                     // the manifest was taken: no further domain is asked
};

// Checks that the run asked the domains in its logged order until one served the manifest.
void expectDomainsTriedInTurn(const UpdaterResult& result, const std::string& pathAndQuery,
                              const std::map<std::string, Outcome>& outcomes) {
  ASSERT_GE(result.logLines.size(), 6u);
  EXPECT_EQ(result.logLines[1], "OrxUpdater 1 x64 Release");
  std::vector<std::string> expected = {result.logLines[2], "pathAndQuery: " + pathAndQuery, "arg: "};
  for (const auto& domain : requestOrder(result.logLines[2])) {
    const Outcome& outcome = outcomes.at(domain);
    expected.push_back("Requesting... http://" + domain + pathAndQuery);
    expected.insert(expected.end(), outcome.lines.begin(), outcome.lines.end());
    if (outcome.served) break;
  }
  expected.push_back(std::string(64, '-'));
  EXPECT_EQ(std::vector<std::string>(result.logLines.begin() + 2, result.logLines.end()), expected);
}

// The served manifest lists no files, so the run ends with nothing to update.
const Outcome kServed{{"HTTP Response Status (200 OK)", "Nothing to update!"}, true};
const Outcome kNoResponse{{"HTTP Response Status (0 None)"}, false};

class ManifestRequest : public ::testing::Test {
protected:
  void SetUp() override {
    manifests_.write(u"m.json", kManifest);
    manifests_.write(u"packed/m.json.gz", gzip(kManifest));  // only the packed form exists
    good_.start(manifests_.path(), "location /packed/ { gzip_static on; }");

    notObjects_.write(u"m.json", "[1,2]");
    notObject_.start(notObjects_.path());
    missing_.start(empty_.path());

    const std::string target = "http://" + loopbackDomain(good_.port());
    redirects_.start(empty_.path(), "location = /301/m.json { return 301 " + target + "/m.json; }\n"
                                    "location = /302/m.json { return 302 " + target + "/packed/m.json; }\n");
  }

  TempDir manifests_, notObjects_, empty_;
  NginxServer good_, notObject_, missing_, redirects_;
  UpdaterFolder updater_;
};

}  // namespace

TEST_F(ManifestRequest, EachDomainIsTriedInTurnUntilOneServesAnObject) {
  const std::map<std::string, Outcome> outcomes = {
      {loopbackDomain(good_.port()), kServed},
      {loopbackDomain(loopback::freePort()), kNoResponse},
      {"unresolvable.invalid", kNoResponse},
      {"", kNoResponse},
      {loopbackDomain(missing_.port()), {{"HTTP Response Status (404 NotFound)"}, false}},
      {loopbackDomain(notObject_.port()),
       {{"HTTP Response Status (200 OK)", "Failed to parse JSON string. (2)"}, false}},
  };
  std::vector<std::string> domains;
  for (const auto& [domain, outcome] : outcomes) domains.push_back(domain);

  // The order is random: a few runs see the working domain early, late and in between.
  for (int run = 0; run < 4; ++run) {
    const UpdaterResult result = updater_.run({argumentFor(domains, "/m.json")});
    std::filesystem::remove_all(updater_.path() / "_logs");
    EXPECT_EQ(result.exitCode, 0);
    expectDomainsTriedInTurn(result, "/m.json", outcomes);
  }
}

TEST_F(ManifestRequest, GzipAndRedirectedManifestsAreTaken) {
  struct Case {
    std::string domain, pathAndQuery;
  };
  const std::vector<Case> cases = {
      {loopbackDomain(good_.port()), "/packed/m.json"},
      {loopbackDomain(redirects_.port()), "/301/m.json"},
      {loopbackDomain(redirects_.port()), "/302/m.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathAndQuery);
    const UpdaterResult result = updater_.run({argumentFor({c.domain}, c.pathAndQuery)});
    std::filesystem::remove_all(updater_.path() / "_logs");
    expectDomainsTriedInTurn(result, c.pathAndQuery, {{c.domain, kServed}});
  }
}

TEST_F(ManifestRequest, EveryDomainFailingEndsTheRunQuietly) {
  const std::vector<std::string> domains = {loopbackDomain(missing_.port()), loopbackDomain(loopback::freePort())};
  const UpdaterResult result = updater_.run({argumentFor(domains, "/m.json")});
  EXPECT_EQ(result.exitCode, 0);
  expectDomainsTriedInTurn(result, "/m.json",
                           {{domains[0], {{"HTTP Response Status (404 NotFound)"}, false}}, {domains[1], kNoResponse}});
}

TEST(ManifestRequestTimeout, ServerThatNeverAnswersGivesUpAfterTheReceiveTimeout) {
  SilentServer silent;
  UpdaterFolder updater;
  const UpdaterResult result = updater.run({argumentFor({loopbackDomain(silent.port())}, "/m.json")});
  expectDomainsTriedInTurn(result, "/m.json", {{loopbackDomain(silent.port()), kNoResponse}});
}
