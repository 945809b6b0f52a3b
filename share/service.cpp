// The share service started: its thread binds the sockets whenever the machine's addresses change or a
// socket closed, and sleeps in between.
#include <exception>

#include "share/endpoints.h"
#include "share/hasher.h"
#include "share/share.h"
#include "support/files.h"

uint32_t wHttpShare::startService(std::u16string_view name) {
  if (const uint32_t error = httpServer->start(0, port); error != 0) return error;
  start(name);
  return 0;
}

void wHttpShare::stopService() { stop(); }

bool wHttpShare::begin() {
  hasher->directory = ModuleDirectory;
  hasher->interval = 1000;
  if (hasher->isRunning()) std::terminate();
  hasher->start(u"wHasher");
  addressWatch_ = std::make_unique<wAddressWatch>([this] {
    addressChanged = true;
    signal();
  });
  return true;
}

bool wHttpShare::loop() {
  const bool changed = addressChanged.exchange(false);
  if (rebindRequested.exchange(false) || changed) rebind();
  waitForSignal();
  return true;
}

void wHttpShare::end() {
  closeSockets();
  addressWatch_.reset();
  httpServer->stop();
  hasher->stop();
}

bool wHttpShare::onHttpRequest(wHttpServerHttpContext*) { return false; }
