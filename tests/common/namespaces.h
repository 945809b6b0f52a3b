#pragma once
// Network namespaces for tests that need hosts of their own (Linux, as root): a private network made
// with unshare, or test hosts on a LAN made by scripts/test-hosts.
#include <string>
#include <string_view>
#include <vector>

// Root, with unshare and ip at hand.
bool canMakeNamespaces();

// Runs the disabled tests of this program that match `tests` again inside `unshare unshareOptions`,
// after the shell commands of setup. Passes when the child ran at least one test and all passed.
void runInNamespaces(const std::string& unshareOptions, const std::string& setup, const std::string& tests);

// Test hosts 1..count on one LAN (10.77.0.K/24), removed again when the object goes away. Every host but
// the last has a default route.
class TestHosts {
public:
  TestHosts(int count, std::string prefix);
  ~TestHosts();
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  // Gives the hosts a second interface, eth1 = 10.77.1.K/24, on a second LAN.
  void addSecondLan(const std::vector<int>& hosts) const;
  // The command line that runs command on host k.
  std::vector<std::string> onHost(int k, const std::vector<std::string>& command) const;

private:
  std::string prefix_;
};

// A child process whose standard input and output are pipes of ours (Linux).
class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string>& arguments);
  ~ChildProcess();  // ends the child (SIGTERM) and waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the child's output until a line equal to line; false when the output ends first.
  bool waitForLine(std::string_view line);
  // Reads the child's output until it holds text after what earlier waits consumed; false when the
  // output ends first.
  bool waitForOutput(std::string_view text);
  // Sends a signal to the child.
  void signal(int number) const;
  // Closes the child's standard input, reads the rest of its output and waits for it to end. Returns
  // its exit code, or -1 when it did not exit normally.
  int finish();
  const std::string& output() const { return output_; }

private:
  int pid_ = -1;
  int input_ = -1;
  int outputPipe_ = -1;
  size_t scanned_ = 0;
  std::string output_;
};

// This test program's own path, and the arguments that run its disabled tests matching filter.
std::vector<std::string> disabledTestsOfThisProgram(const std::string& filter);
