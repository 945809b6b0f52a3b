#pragma once
// Notification of changes to the machine's IPv4 unicast addresses.
#include <functional>
#include <memory>

class wAddressWatch {
public:
  // Calls changed once right away and after every change of an IPv4 address, on a thread that is not
  // the caller's, until the watch is destroyed.
  explicit wAddressWatch(std::function<void()> changed);
  ~wAddressWatch();  // returns once changed can no longer be called
  wAddressWatch(const wAddressWatch&) = delete;
  wAddressWatch& operator=(const wAddressWatch&) = delete;

  // Whether the system took the registration.
  bool active() const;

  struct State;  // the platform's registration

private:
  std::unique_ptr<State> state_;
};
