/*
 * Builds and drives a fleet of test hosts, with every process run on a host through hosts_.onHost.
 * The constructor makes the release folder and each host's installation and copies the built
 * programs in. publish writes OrxShare's settings into the release folder, and for nginx a printed
 * manifest, then (re)starts the server on host count+1. The waiting helpers poll a manifest with
 * curl until every expected digest appears. takeServed rereads the server's log each call and
 * returns only lines past seen_; peers live in peers_.
 */
#include "tests/common/fleet.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/text.h"
#include "tests/common/log_reader.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// nginx listens on this port at the server host's address; argument and serverServes build their
// URLs from it.
constexpr int kNginxPort = 8080;
constexpr int kSharePort = 8011;  // not the query port: the server is no LAN peer of the fleet
constexpr auto kPatience = std::chrono::seconds(60);
// Names at the top of a folder that filesOf skips together with everything beneath them, so these
// never count as released files.
const std::set<std::string> kNotReleased = {"_logs", "_update", "_state", "OrxUpdater", "OrxShare", "OrxShare.json",
                                            "manifest.json"};

std::string addressOf(int k) { return fmt::format("10.77.0.{}", k); }

fs::path built(const char* program) { return fs::path(ORX_BINARY_DIR) / program; }

void copyProgram(const char* program, const fs::path& folder) {
  // Overwriting lets installPrograms and publish replace an earlier copy with the fresh build.
  fs::copy_file(built(program), folder / program, fs::copy_options::overwrite_existing);
}

std::string jsonList(const std::vector<std::string>& names) {
  std::string list = "[";
  // A comma precedes every name but the first, chosen by whether the list holds more than "[",
  // e.g. {"a","b"} gives ["a","b"] and {} gives [].
  for (const std::string& name : names) list.append(list.size() > 1 ? ",\"" : "\"").append(name).append("\"");
  return list + "]";
}

// nginx in the foreground, one process, with its state in state and an access log of "target status bytes".
std::string nginxConfiguration(const fs::path& state, const fs::path& root, const std::string& listen,
                               std::string_view locations) {
  const std::string dir = state.string();
  // Foreground, single-process nginx keeps all its state under state; the fleet log format records
  // request URI, status and body bytes sent, which nginxRequests parses back.
  std::string text = fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                 "pid {0}/nginx.pid;\nerror_log {0}/error.log info;\n"
                                 "events {{ worker_connections 256; }}\n"
                                 "http {{\n  default_type application/octet-stream;\n  sendfile on;\n"
                                 "  log_format fleet '$request_uri $status $body_bytes_sent';\n"
                                 "  access_log {0}/access.log fleet;\n",
                                 dir);
  // Each of nginx's temporary-file folders goes under state too, e.g. "proxy" gives
  // "proxy_temp_path STATE/proxy".
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += fmt::format("  {0}_temp_path {1}/{0};\n", kind, dir);
  }
  text += fmt::format("  server {{\n    listen {};\n    root {};\n{}\n  }}\n}}\n", listen, root.string(), locations);
  return text;
}

// Everything below root readable by nginx, whichever user it serves as.
void makeWorldReadable(const fs::path& root) {
  const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const auto searchable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // Adds search permission to root and each ancestor, stopping before the filesystem root, since a
  // path is only reachable when every folder on it can be searched.
  for (fs::path folder = root; folder != folder.root_path(); folder = folder.parent_path()) {
    fs::permissions(folder, searchable, fs::perm_options::add);
  }
  // Every entry below root gains read for all, folders also search; perm_options::add keeps bits
  // already set.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    fs::permissions(entry.path(), entry.is_directory() ? readable | searchable : readable, fs::perm_options::add);
  }
}

// A substring search, not a parse: each expected digest must appear somewhere in the text, and
// paths are not checked; an empty map always passes.
bool listsEvery(const std::string& manifest, const std::map<std::string, std::string>& files) {
  for (const auto& entry : files) {
    if (manifest.find(entry.second) == std::string::npos) return false;
  }
  return true;
}

// "target status bytes" lines of nginx's access log.
std::vector<ServedRequest> nginxRequests(const fs::path& log) {
  std::vector<ServedRequest> requests;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    ServedRequest request;
    int status = 0;
    // Lines that do not parse as target, integer status and byte count are skipped; status is read
    // only to reach the byte count.
    if (fields >> request.target >> status >> request.bytes) requests.push_back(request);
  }
  return requests;
}

// OrxShare's "[wHttpShare] Requested. ADDRESS METHOD TARGET" lines.
std::vector<ServedRequest> shareRequests(const fs::path& folder) {
  constexpr std::string_view kRequested = "[wHttpShare] Requested. ";
  std::vector<ServedRequest> requests;
  for (const std::string& message : logMessages(folder)) {
    if (!message.starts_with(kRequested)) continue;
    std::istringstream fields(message.substr(kRequested.size()));
    std::string address, method;
    ServedRequest request;
    // Address and method are read and dropped; bytes stays 0, as this log line carries no size.
    if (fields >> address >> method >> request.target) requests.push_back(request);
  }
  return requests;
}

}  // namespace

Fleet::Fleet(int count, const std::string& prefix, const fs::path& root)
    : count_(count), hosts_(count + 1, prefix), folder_(root) {
  fs::create_directories(releaseFolder());
  for (int k = 1; k <= count_; ++k) {
    fs::create_directories(installation(k));
    installPrograms(k);
  }
}

// A stopped server would never see the end request.
Fleet::~Fleet() {
  // Peers are dropped first; the server, which a test may have paused, is resumed with SIGCONT
  // before the member is destroyed.
  peers_.clear();
  if (server_) server_->signal(SIGCONT);
}

void Fleet::installPrograms(int k) const {
  copyProgram("OrxUpdater", installation(k));
  copyProgram("OrxShare", installation(k));
}

void Fleet::publish(ServerKind kind, const std::vector<std::string>& deleted, std::string_view nginxLocations) {
  if (server_) {
    server_->signal(SIGCONT);
    server_.reset();
  }
  kind_ = kind;
  // The release is recorded before OrxShare and its settings land in the folder, though
  // kNotReleased leaves them out anyway.
  release_ = filesOf(releaseFolder());
  // E.g. deleted {"old.dat"} writes
  // {"delete":["old.dat"],"exclude":["OrxShare","OrxShare.json","manifest.json"]}.
  std::ofstream(releaseFolder() / "OrxShare.json", std::ios::trunc)
      << R"({"delete":)" << jsonList(deleted) << R"(,"exclude":)"
      << jsonList({"OrxShare", "OrxShare.json", "manifest.json"}) << "}";
  copyProgram("OrxShare", releaseFolder());
  if (kind == ServerKind::nginx) {
    // For nginx the manifest OrxShare would serve is printed once and saved as a static
    // manifest.json; a nonzero exit throws with the output.
    ChildProcess print({(releaseFolder() / "OrxShare").string(), "--print-manifest"});
    if (print.finish() != 0) throw std::runtime_error("OrxShare --print-manifest failed: " + print.output());
    std::ofstream(releaseFolder() / "manifest.json", std::ios::trunc) << print.output();
  }
  startServer(kind, nginxLocations);
  if (!serverServes(release_)) throw std::runtime_error("the update server does not serve the release");
}

void Fleet::startServer(ServerKind kind, std::string_view nginxLocations) {
  const std::string host = addressOf(serverHost());
  if (kind == ServerKind::share) {
    // OrxShare serves straight from the release folder; no waiting here, publish does that through
    // serverServes.
    server_ = std::make_unique<ChildProcess>(hosts_.onHost(
        serverHost(), {(releaseFolder() / "OrxShare").string(), "--port", std::to_string(kSharePort)}));
    return;
  }
  const fs::path state = folder_ / "nginx";
  fs::create_directories(state);
  makeWorldReadable(releaseFolder());
  const fs::path configuration = state / "nginx.conf";
  std::ofstream(configuration, std::ios::trunc)
      << nginxConfiguration(state, releaseFolder(), fmt::format("{}:{}", host, kNginxPort), nginxLocations);
  // nginx runs on the server host with state as its prefix; -e points early errors into the same
  // error log.
  server_ = std::make_unique<ChildProcess>(hosts_.onHost(
      serverHost(), {"/usr/sbin/nginx", "-p", state.string(), "-c", configuration.string(), "-e",
                     (state / "error.log").string()}));
}

bool Fleet::serverServes(const std::map<std::string, std::string>& files) const {
  const std::string url = kind_ == ServerKind::nginx
                              ? fmt::format("http://{}:{}/manifest.json", addressOf(serverHost()), kNginxPort)
                              : fmt::format("http://{}:{}/GetHashes", addressOf(serverHost()), kSharePort);
  // Fetched from host 1, so the server is checked as a fleet host reaches it.
  return manifestLists(1, url, files);
}

bool Fleet::manifestLists(int k, const std::string& url, const std::map<std::string, std::string>& files) const {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try runs curl on host k; a failed fetch is no error, just another try 50 ms later until
    // the minute is up.
    ChildProcess fetch(hosts_.onHost(k, {"/usr/bin/curl", "-s", "-A", "wHttpClient", url}));
    fetch.finish();
    if (listsEvery(fetch.output(), files)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Fleet::argument() const {
  if (kind_ == ServerKind::share) {
    return fmt::format(R"({{"domains":["{}:{}"],"pathAndQuery":"/GetHashes"}})", addressOf(serverHost()), kSharePort);
  }
  return fmt::format(R"({{"domains":["{}:{}"],"pathAndQuery":"/manifest.json"}})", addressOf(serverHost()), kNginxPort);
}

std::string Fleet::targetOf(const std::string& name) const {
  if (kind_ == ServerKind::nginx) return fmt::format("/{}", name);
  // OrxShare serves by content: the target carries the published digest and the file's current
  // size, e.g. a 5-byte file gives /GetFile?hash=DIGEST&size=5; at throws for an unpublished name.
  return fmt::format("/GetFile?hash={}&size={}", release_.at(name), fs::file_size(releaseFolder() / name));
}

std::vector<ServedRequest> Fleet::takeServed() {
  std::vector<ServedRequest> all = kind_ == ServerKind::nginx ? nginxRequests(folder_ / "nginx" / "access.log")
                                                              : shareRequests(releaseFolder());
  // seen_ is clamped to the log's length, so a log shorter than seen_ yields nothing past its end
  // rather than an invalid range.
  std::vector<ServedRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
  seen_ = all.size();
  return fresh;
}

void Fleet::startPeer(int k) {
  auto peer = std::make_unique<ChildProcess>(hosts_.onHost(k, {(installation(k) / "OrxShare").string()}));
  // The peer counts as started once it prints its UDP bind on port 1011 at host k's address; only
  // then is it stored, so a failed start leaves no entry.
  if (!peer->waitForOutput(fmt::format("[wHttpShare] Bound(UDP). {}:1011", addressOf(k)))) {
    throw std::runtime_error(fmt::format("OrxShare did not start on host {}: {}", k, peer->output()));
  }
  peers_[k] = std::move(peer);
}

bool Fleet::peerServes(int k, const std::map<std::string, std::string>& files) const {
  return manifestLists(k, fmt::format("http://{}:1011/GetHashes", addressOf(k)), files);
}

std::string Fleet::update(int k) const {
  // The argument follows kind_, which publish sets, so the updater targets the current server
  // kind.
  ChildProcess run(hosts_.onHost(k, {(installation(k) / "OrxUpdater").string(), argument()}));
  run.finish();
  return run.output();
}

std::unique_ptr<ChildProcess> Fleet::startUpdate(int k) const {
  return std::make_unique<ChildProcess>(hosts_.onHost(k, {(installation(k) / "OrxUpdater").string(), argument()}));
}

std::map<std::string, std::string> filesOf(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
    // Exclusion applies only at depth 0: a manifest.json deeper down is still listed.
    if (entry.depth() == 0 && kNotReleased.contains(entry->path().filename().string())) {
      entry.disable_recursion_pending();
      continue;
    }
    // Keys are relative to folder with forward slashes, e.g. "bin/app.dat".
    if (entry->is_regular_file()) files[fs::relative(entry->path(), folder).generic_string()] = fileSha1(entry->path());
  }
  return files;
}

std::string fileSha1(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) return {};
  Sha1Context context;
  sha1Init(context);
  std::vector<char> chunk(1 << 20);
  // Reads 1 MiB at a time; the gcount test keeps the final short chunk, where read fails at end of
  // file yet delivered bytes, e.g. a 2.5 MiB file takes three updates.
  while (input.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || input.gcount() > 0) {
    sha1Update(context, chunk.data(), static_cast<uint32_t>(input.gcount()));
  }
  const Sha1Digest digest = sha1Final(context);
  return toUtf8(toHex(digest));
}
