#pragma once
// What the control tests need from each platform: this test program started as a child in one of its
// child modes, and the end of a child (the pipe server is in tests/common).
#include <filesystem>
#include <string>

#include "control/control.h"
#include "tests/common/pipe_server.h"

// The variable that starts this test program as a child: "wait" (runs until it is ended), "record:FILE"
// (writes what it was started with into FILE and exits), and the platform's own modes.
constexpr char kChildModeVariable[] = "ORX_CONTROL_CHILD";

// Sets the child mode for the processes started while it lives.
class ChildMode {
public:
  explicit ChildMode(const std::string& mode);
  ~ChildMode();
  ChildMode(const ChildMode&) = delete;
  ChildMode& operator=(const ChildMode&) = delete;
};

// Acts as the child when the mode asks for it; returns only when it does not.
void runChildMode(const std::string& mode);
// Writes the child's command line and current directory (and on Linux its standard streams and session).
void recordStart(const std::filesystem::path& file);

// Writes a whole file under its name at once, so that a reader sees all of it or nothing.
void writeRecord(const std::filesystem::path& file, const std::string& text);
#ifndef _WIN32
// The X11 child modes: "window" (a main window whose client messages go into the file; ends after the
// update's own message), "deaf-window" (one that reads no events; writes "ready" into the file once it
// is shown), "hidden-windows" (an unmapped window and a mapped one it owns; writes the unmapped one's
// id into the file, and maps it on SIGUSR1). Runs until it is ended.
[[noreturn]] void showWindows(const std::string& kind, const std::filesystem::path& file);
#endif

// Starts this test program in a child mode with createProcess; the child's process information, its
// processId 0 when it could not be started.
wProcessInformation startChild(const std::string& mode, std::u16string_view arguments = {},
                               std::u16string_view directory = {}, uint32_t flags = kCreateNoWindow);
// Waits for the child to end and releases its handles; its exit code, kKilledEnd when killProcess
// ended it.
uint32_t waitForChild(wProcessInformation& child);
constexpr uint32_t kKilledEnd = 0xFFFFFFFF;
uint32_t currentProcessId();
// The process's main window once it has one; kNoWindow when none comes.
wNativeWindow waitForMainWindow(uint32_t processId);

// Ends a child that a failing test would leave running.
class ChildGuard {
public:
  explicit ChildGuard(wProcessInformation& child) : child_(child) {}
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

private:
  wProcessInformation& child_;
};
