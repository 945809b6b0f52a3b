/*
 * Starts Xvfb with -displayfd, so the server picks a free display number and writes it, with a
 * newline, to descriptor 3, the write end of a pipe here. The number read back goes into DISPLAY,
 * and the destructor restores the old value, then terminates and reaps the server.
 */
#include "tests/common/virtual_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

VirtualDisplay::VirtualDisplay() {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Without -noreset the server starts afresh whenever its last client leaves, which a client that
  // is just connecting does not survive.
  const char* arguments[] = {"Xvfb",   "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                             "-screen", "0",         "320x240x24",     nullptr};
  pid_t server = 0;
  const int error = posix_spawn(&server, "/usr/bin/Xvfb", &actions, nullptr, const_cast<char**>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our write end is closed so the read sees end of file if Xvfb exits before reporting.
  close(ready[1]);
  std::string number;
  char digit = 0;
  while (error == 0 && read(ready[0], &digit, 1) == 1 && digit != '\n') number += digit;
  close(ready[0]);
  // A server that started but reported no number is still kept, so the destructor ends it.
  server_ = error == 0 ? server : 0;
  if (number.empty()) return;
  if (const char* previous = getenv("DISPLAY")) previous_ = previous;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  running_ = true;
}

VirtualDisplay::~VirtualDisplay() {
  if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
  else unsetenv("DISPLAY");
  if (server_ == 0) return;
  kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
}
