/*
 * A manual-reset event wrapped around a Win32 event handle. Each call that fails throws the
 * last-error code, and waitFor separates a timeout (false) from a wait failure (thrown).
 */
#include <windows.h>

#include <exception>

#include "support/errors.h"
#include "support/event.h"

struct wEvent::State {
  HANDLE handle = nullptr;
};

wEvent::wEvent() : state_(std::make_unique<State>()) {
  // The second argument TRUE selects manual reset and FALSE starts it unsignalled.
  state_->handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state_->handle) throwLastError();
}

// A handle that cannot be closed means a corrupted process; a destructor cannot throw the code.
wEvent::~wEvent() {
  if (!CloseHandle(state_->handle)) std::terminate();
}

void wEvent::set() {
  if (!SetEvent(state_->handle)) throwLastError();
}

void wEvent::reset() {
  if (!ResetEvent(state_->handle)) throwLastError();
}

void wEvent::wait() {
  if (WaitForSingleObject(state_->handle, INFINITE) != WAIT_OBJECT_0) throwLastError();
}

bool wEvent::waitFor(uint32_t milliseconds) {
  switch (WaitForSingleObject(state_->handle, milliseconds)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      // WAIT_FAILED and any other result end here, and throwLastError never returns.
      throwLastError();
  }
}
