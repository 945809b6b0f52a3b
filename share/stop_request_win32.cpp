/*
 * Console control events set a manual-reset event that waitForStopRequest waits on;
 * blockStopRequests must run first, since it creates that event.
 */
#include <windows.h>

#include "share/share_host.h"

namespace {

HANDLE StopRequested = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(StopRequested);
  return TRUE;
}

}  // namespace

void blockStopRequests() {
  StopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForStopRequest() { WaitForSingleObject(StopRequested, INFINITE); }
