// Services on Windows: the service control manager.
#include <windows.h>

#include <string>

#include "control/control.h"
#include "control/control_native.h"
#include "support/wide.h"

namespace {

// Opens the manager and the service, runs the request on it and waits for the state it leads to;
// the result is the code of the first call that failed.
template <typename Request>
uint32_t controlService(std::u16string_view name, DWORD access, uint32_t wanted, Request request) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return GetLastError();
  const std::u16string serviceName(name);
  const SC_HANDLE service = OpenServiceW(manager, wide(serviceName), access);
  uint32_t result = 0;
  if (service == nullptr) {
    result = GetLastError();
  } else if (request(service)) {
    waitForServiceState(wServiceHandle{service}, wanted);
  } else {
    result = GetLastError();
  }
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

}  // namespace

bool queryServiceState(const wServiceHandle& service, uint32_t& state) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(static_cast<SC_HANDLE>(service.service), &status)) return false;
  state = status.dwCurrentState;
  return true;
}

uint32_t stopService(std::u16string_view name) {
  return controlService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, kServiceStopped, [](SC_HANDLE service) {
    SERVICE_STATUS status{};
    return ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
  });
}

uint32_t startService(std::u16string_view name) {
  return controlService(name, SERVICE_START | SERVICE_QUERY_STATUS, kServiceRunning, [](SC_HANDLE service) {
    return StartServiceW(service, 0, nullptr) != FALSE;
  });
}
