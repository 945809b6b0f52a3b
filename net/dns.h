#pragma once
// Resolving host names to IPv4 addresses through the completion engine.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "net/address.h"

struct wDns {
  std::vector<wSockaddrStorage> addresses;  // IPv4 results (wSockaddrIn layout), port 0, shuffled
  int32_t error = 0;                        // 0, or the resolver's error code (then no addresses)

  // Resolves host and waits without a time limit. The port is not applied: every address has port 0.
  static wDns query(std::u16string_view host, uint16_t port);
};

// Calls callback exactly once, never on the caller's thread during this call.
void resolveAsync(std::u16string_view host, std::function<void(wDns&)> callback);
