// The share service started: its thread binds the sockets whenever the machine's addresses change or a
// socket closed, and sleeps in between.
#include <exception>

#include "share/hasher.h"
#include "share/share.h"
#include "support/files.h"

void wHttpShare::startService(std::u16string_view name) { start(name); }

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
  hasher->stop();
}
