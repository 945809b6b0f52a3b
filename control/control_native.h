#pragma once
// What the portable control code asks of each platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.h"

#ifdef _WIN32
struct wServiceHandle {
  void* service;  // SC_HANDLE
};
#else
struct wServiceHandle {
  std::string name;  // the systemd unit, or the init script's name
  bool systemd;
};
#endif

// The service's current state (kServiceStopped ... kServiceRunning); false when it cannot be read.
bool queryServiceState(const wServiceHandle& service, uint32_t& state);
// Polls the state every millisecond until it is the wanted one or kServiceWaitMilliseconds have
// passed; the caller is not told which.
void waitForServiceState(const wServiceHandle& service, uint32_t state);

// Posts the close message and kUpdateCloseMessage to the window (results not checked).
void postCloseMessages(wNativeWindow window);

// Whether a pipe name stays inside the pipe namespace once it is put into "\\.\pipe\{}".
bool isSafePipeName(std::u16string_view name);

#ifndef _WIN32
// The user a service runs as ("root" for a systemd unit without User=); nothing when it cannot be
// told (no such service, or init scripts, which do not say).
std::optional<std::string> serviceUser(std::u16string_view name);

// The standard streams of a started program: descriptors of ours, or kNullStream for /dev/null.
constexpr int kNullStream = -1;
struct wSpawnStreams {
  int input = kNullStream;
  int output = kNullStream;
  int error = kNullStream;
};
// Starts a program in a session of its own with default signal handling, the given streams and no
// other descriptor of ours, in the directory (empty: ours); PATH is searched only when asked. 0 and
// the process id, or the errno value.
int spawnProgram(const std::string& program, std::vector<std::string> arguments, const char* const* environment,
                 const std::string& directory, const wSpawnStreams& streams, bool searchPath, int& processId);
#endif
