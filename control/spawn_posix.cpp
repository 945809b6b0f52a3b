// Starting programs on Linux, for the launch and the service commands alike.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "control/control_native.h"

int spawnProgram(const std::string& program, std::vector<std::string> arguments, const char* const* environment,
                 const std::string& directory, const wSpawnStreams& streams, bool searchPath, int& processId) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each standard stream is /dev/null for kNullStream, a duplicate of the given descriptor, or
  // left alone when it already is that descriptor.
  const int sources[] = {streams.input, streams.output, streams.error};
  for (int stream = 0; stream < 3; ++stream) {
    if (sources[stream] == kNullStream) {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (sources[stream] != stream) {
      posix_spawn_file_actions_adddup2(&actions, sources[stream], stream);
    }
  }
  // Every descriptor from 3 upward is closed in the child, so it keeps none of the caller's other
  // streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // None of the updater's signal settings (a blocked or ignored signal) carry over, nor its terminal.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // The empty mask unblocks all signals, the full set resets every handler to its default, and
  // SETSID starts a new session.
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  // argv points into the arguments copy taken by value, which lives until the spawn returns.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  auto* const environmentList = const_cast<char* const*>(environment);
  const int error = searchPath
                        ? posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environmentList)
                        : posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environmentList);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // processId is written either way; the result is posix_spawn's error number, 0 on success.
  processId = child;
  return error;
}
