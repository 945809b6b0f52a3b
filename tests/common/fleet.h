#pragma once
// A fleet of test hosts for whole-fleet runs (Linux, as root): hosts 1..count on one LAN, each with an
// installation folder holding OrxUpdater and OrxShare, and host count+1 as the update server of a
// release folder, served by nginx or by OrxShare. Everything it starts is stopped, and the hosts are
// removed, when it goes away.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/namespaces.h"

enum class ServerKind { nginx, share };

// One request the server logged: its target and, from nginx, the body bytes it sent.
struct ServedRequest {
  std::string target;
  uint64_t bytes = 0;
};

class Fleet {
public:
  // Hosts 1..count named prefix-hK, with their folders in a folder of its own under root.
  Fleet(int count, const std::string& prefix, const std::filesystem::path& root);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  int serverHost() const { return count_ + 1; }
  const TestHosts& hosts() const { return hosts_; }
  std::filesystem::path releaseFolder() const { return folder_ / "release"; }
  std::filesystem::path installation(int k) const { return folder_ / ("host" + std::to_string(k)); }
  // Puts fresh copies of OrxUpdater and OrxShare into host k's installation folder.
  void installPrograms(int k) const;

  // Serves what the release folder holds, with deleted as the manifest's "delete": writes OrxShare's
  // settings beside the files, and for nginx the manifest OrxShare prints; (re)starts the server and
  // returns once its manifest lists every file of the folder. nginxLocations goes into nginx's server
  // block.
  void publish(ServerKind kind, const std::vector<std::string>& deleted, std::string_view nginxLocations = {});
  // The server's process, to signal it.
  ChildProcess& server() { return *server_; }
  // The updater's argument that points at the server.
  std::string argument() const;
  // The target a file of the release is requested with from the server.
  std::string targetOf(const std::string& name) const;
  // The requests the server logged since the last call (nginx: in the order they ended).
  std::vector<ServedRequest> takeServed();

  // Starts OrxShare in host k's installation and returns once it listens on port 1011.
  void startPeer(int k);
  ChildProcess& peer(int k) { return *peers_.at(k); }
  // Stops every OrxShare the fleet started on its hosts.
  void stopPeers() { peers_.clear(); }
  // Waits until host k's OrxShare lists every file of files (relative path to SHA-1); false after a minute.
  bool peerServes(int k, const std::map<std::string, std::string>& files) const;

  // Runs OrxUpdater on host k to its end and returns its output; or starts it.
  std::string update(int k) const;
  std::unique_ptr<ChildProcess> startUpdate(int k) const;

private:
  void startServer(ServerKind kind, std::string_view nginxLocations);
  bool serverServes(const std::map<std::string, std::string>& files) const;
  // Fetches the manifest at url from host k until it lists every file's digest; false after a minute.
  bool manifestLists(int k, const std::string& url, const std::map<std::string, std::string>& files) const;

  int count_;
  TestHosts hosts_;
  std::filesystem::path folder_;
  ServerKind kind_ = ServerKind::nginx;
  std::map<std::string, std::string> release_;  // relative path to SHA-1 of the published release
  size_t seen_ = 0;                               // server log lines already taken
  std::unique_ptr<ChildProcess> server_;
  std::map<int, std::unique_ptr<ChildProcess>> peers_;
};

// Relative path to SHA-1 (upper-case hexadecimal) of every file of an installation or release folder,
// leaving out the logs, the staging folder, the two programs, OrxShare's settings and the manifest.
std::map<std::string, std::string> filesOf(const std::filesystem::path& folder);
// The SHA-1 of a file, as 40 upper-case hexadecimal digits; empty when it cannot be read.
std::string fileSha1(const std::filesystem::path& path);
