#include "net/networking.h"
#include "support/completion_port.h"

void startNetworking() {}

// Like WSACleanup, closing every socket of the port makes its outstanding operations fail, which lets
// every wSocket drain to destruction.
void cleanupNetworking() { closeAllDescriptors(); }
