/*
 * Starts Winsock at version 2.2, throwing its error code on failure, and cleans it up.
 */
#include <winsock2.h>

#include "net/networking.h"

void startNetworking() {
  WSADATA data;
  if (WSAStartup(0x0202, &data) != 0) throw static_cast<int32_t>(WSAGetLastError());
}

void cleanupNetworking() { WSACleanup(); }
