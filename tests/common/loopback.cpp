/*
 * Builds knock and freePort from the platform socket calls; freePort closes its listener, so the
 * port is free again.
 */
#include "tests/common/loopback.h"

namespace loopback {

bool knock(uint16_t port) {
  const Socket client = connect(port);
  if (client == kNoSocket) return false;
  close(client);
  return true;
}

uint16_t freePort() {
  const Socket probe = listen();
  const uint16_t port = localPort(probe);
  close(probe);
  return port;
}

}  // namespace loopback
