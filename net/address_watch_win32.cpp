/*
 * Registers a system callback for IPv4 unicast address changes that forwards each notification to
 * the stored changed function. TRUE requests one initial call right away. A failed registration
 * leaves notification null, which active reports and the destructor skips.
 */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "net/address_watch.h"

struct wAddressWatch::State {
  std::function<void()> changed;
  HANDLE notification = nullptr;
};

namespace {

void WINAPI onAddressChange(void* context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<wAddressWatch::State*>(context)->changed();
}

}  // namespace

wAddressWatch::wAddressWatch(std::function<void()> changed) : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  if (NotifyUnicastIpAddressChange(AF_INET, onAddressChange, state_.get(), TRUE, &state_->notification) != NO_ERROR) {
    state_->notification = nullptr;
  }
}

// CancelMibChangeNotify2 waits for a callback that is running to return.
wAddressWatch::~wAddressWatch() {
  if (state_->notification) CancelMibChangeNotify2(state_->notification);
}

bool wAddressWatch::active() const { return state_->notification != nullptr; }
