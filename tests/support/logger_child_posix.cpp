/*
 * Starts this test program as a child that runs one named test. The child's stdout is a pipe whose
 * read end the parent keeps open but never reads. The parent waits at most a minute before killing
 * it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/files.h"
#include "support/text.h"
#include "tests/support/logger_child.h"

extern char** environ;

namespace {
constexpr int kChildLimitMilliseconds = 60000;
}

int runWithUnreadStandardOutput(const std::string& testName, const std::filesystem::path& folder) {
  // Set in the parent's own environment, so the child inherits it through environ.
  setenv(kChildFolderVariable, folder.c_str(), 1);
  int pipe[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the write end dup2'd onto stdout,
  // because dup2 clears the flag on the copy.
  if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
  const std::string program = toUtf8(executablePath());
  const std::string filter = "--gtest_filter=" + testName;
  const char* arguments[] = {program.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  pid_t child = 0;
  const int started =
      posix_spawn(&child, program.c_str(), &actions, nullptr, const_cast<char**>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end leaves the child as the only writer.
  close(pipe[1]);
  int status = -1;
  if (started == 0) {
    // The read end stays open and unread until the child has ended.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd ended{process, POLLIN, 0};
    // The pidfd becomes readable when the child exits. If it cannot be opened, or the poll times
    // out, the child is killed, and waitpid reaps it either way.
    if (process < 0 || poll(&ended, 1, kChildLimitMilliseconds) != 1) kill(child, SIGKILL);
    if (process >= 0) close(process);
    waitpid(child, &status, 0);
  }
  close(pipe[0]);
  return started == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
