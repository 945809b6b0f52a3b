/*
 * Linux side of the namespace helpers, built on shell commands and child processes.
 * runInNamespaces reruns this program's disabled tests under unshare and judges them by exit
 * status and GoogleTest's summary. TestHosts calls scripts/test-hosts with up on construction,
 * second-lan on request and down on destruction. ChildProcess spawns a program with its input and
 * its merged output on pipes, and both waits share one scan position, so each wait starts where
 * the last match ended.
 */
#include "tests/common/namespaces.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace {

std::string hostsScript() { return std::string(ORX_SOURCE_DIR) + "/scripts/test-hosts"; }

// Wraps text in single quotes and writes each quote inside as '\'', so it's becomes 'it'\''s' and
// the shell reads it as one word.
std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) {
    if (c == '\'') {
      result.append("'\\''");
    } else {
      result.push_back(c);
    }
  }
  result.push_back('\'');
  return result;
}

void runOrFail(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

bool canMakeNamespaces() {
  // Root is required, and the probe runs both tools quietly and needs both to exit with 0.
  return geteuid() == 0 && std::system("unshare --help >/dev/null 2>&1 && ip -V >/dev/null 2>&1") == 0;
}

std::vector<std::string> disabledTestsOfThisProgram(const std::string& filter) {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=" + filter};
}

void runInNamespaces(const std::string& unshareOptions, const std::string& setup, const std::string& tests) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // Standard error is merged, so GoogleTest's summary and any failure messages end up in the text
  // checked below.
  const std::string command = "unshare " + unshareOptions + " sh -c '" + setup + " && exec \"" + program +
                              "\" --gtest_also_run_disabled_tests --gtest_filter=" + tests + "' 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[4096];
  for (size_t read; (read = fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, read);
  const int status = pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A filter that matches nothing still exits with 0 and prints a summary of 0 passed tests, so
  // that case is rejected separately.
  EXPECT_EQ(output.find("[  PASSED  ] 0 tests"), std::string::npos) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
}

TestHosts::TestHosts(int count, std::string prefix) : prefix_(std::move(prefix)) {
  runOrFail(hostsScript() + " up " + std::to_string(count) + " " + shellQuoted(prefix_));
}

TestHosts::~TestHosts() { std::system((hostsScript() + " down " + shellQuoted(prefix_)).c_str()); }

void TestHosts::addSecondLan(const std::vector<int>& hosts) const {
  std::string command = hostsScript() + " second-lan --prefix " + shellQuoted(prefix_);
  for (const int host : hosts) command.append(" ").append(std::to_string(host));
  runOrFail(command);
}

std::vector<std::string> TestHosts::onHost(int k, const std::vector<std::string>& command) const {
  std::vector<std::string> line = {"/usr/bin/ip", "netns", "exec", prefix_ + "-h" + std::to_string(k)};
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
  int in[2], out[2];
  // O_CLOEXEC keeps our ends out of the child, while the dup2 copies onto 0, 1 and 2 are made
  // without it, so only those survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  // posix_spawn takes argv[0] as the path with no PATH search, so the first argument must be a
  // full path.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here so the output pipe reaches end of file once the child closes
  // its side.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  outputPipe_ = out[0];
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + arguments[0]);
  }
}

// A child still running when its test ends (a failed expectation on the way) is asked to end.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  finish();
}

bool ChildProcess::waitForLine(std::string_view line) {
  for (;;) {
    // Every complete line looked at is consumed, matching or not, while a trailing partial line
    // waits for the next read.
    for (size_t end; (end = output_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      if (std::string_view(output_).substr(scanned_, end - scanned_) == line) {
        scanned_ = end + 1;
        return true;
      }
    }
    char chunk[4096];
    const ssize_t read = ::read(outputPipe_, chunk, sizeof chunk);
    if (read <= 0) return false;
    output_.append(chunk, static_cast<size_t>(read));
  }
}

bool ChildProcess::waitForOutput(std::string_view text) {
  for (;;) {
    // The match may span lines, and scanned_ moves just past it.
    if (const size_t found = output_.find(text, scanned_); found != std::string::npos) {
      scanned_ = found + text.size();
      return true;
    }
    char chunk[4096];
    const ssize_t read = ::read(outputPipe_, chunk, sizeof chunk);
    if (read <= 0) return false;
    output_.append(chunk, static_cast<size_t>(read));
  }
}

void ChildProcess::signal(int number) const { kill(pid_, number); }

int ChildProcess::finish() {
  // Closing input first lets a child that reads to end of input finish, so the read below reaches
  // end of output.
  if (input_ >= 0) close(std::exchange(input_, -1));
  char chunk[4096];
  for (ssize_t read; (read = ::read(outputPipe_, chunk, sizeof chunk)) > 0;) output_.append(chunk, static_cast<size_t>(read));
  close(std::exchange(outputPipe_, -1));
  int status = 0;
  // pid_ becomes -1 so the destructor does not signal or wait again.
  waitpid(std::exchange(pid_, -1), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
