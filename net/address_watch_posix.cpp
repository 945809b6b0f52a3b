// An rtnetlink socket subscribed to the IPv4 address group, read by a thread of its own; an event file
// wakes that thread when the watch ends.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "crash/crash.h"
#include "net/address_watch.h"
#include "support/thread.h"

struct wAddressWatch::State {
  std::function<void()> changed;
  int route = -1;
  int wake = -1;
  std::thread thread;
};

namespace {

// Reads what is queued; true when it holds an address that came or went.
bool drainAddressMessages(int route) {
  bool addressChanged = false;
  alignas(nlmsghdr) char buffer[16384];
  for (ssize_t received; (received = recv(route, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    int length = static_cast<int>(received);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR) addressChanged = true;
    }
  }
  return addressChanged;
}

void watch(const wAddressWatch::State* state) {
  prepareThreadForCrashes();
  SetThreadName(u"wAddressWatch");
  state->changed();
  pollfd waits[2] = {{state->route, POLLIN, 0}, {state->wake, POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    // An overflowing queue loses messages: count that as a change too.
    if (drainAddressMessages(state->route) || (waits[0].revents & POLLERR)) state->changed();
  }
}

}  // namespace

wAddressWatch::wAddressWatch(std::function<void()> changed) : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  state_->route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (state_->route < 0 || bind(state_->route, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  state_->wake = eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) return;
  state_->thread = std::thread(watch, state_.get());
}

wAddressWatch::~wAddressWatch() {
  if (state_->thread.joinable()) {
    const uint64_t one = 1;
    if (write(state_->wake, &one, sizeof one) == sizeof one) state_->thread.join();
  }
  if (state_->wake >= 0) close(state_->wake);
  if (state_->route >= 0) close(state_->route);
}

bool wAddressWatch::active() const { return state_->thread.joinable(); }
