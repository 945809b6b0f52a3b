#pragma once
// Bringing the socket library up and down, and the count of live sockets the entry drains at exit.
#include <atomic>
#include <cstdint>

// WSAStartup(2.2) on Windows (a failure throws the signed WSAGetLastError code); nothing on POSIX.
void startNetworking();
// WSACleanup on Windows; on POSIX the same effect on the completion port's sockets: they are closed,
// and their outstanding operations fail.
void cleanupNetworking();

// Raised when a wSocket is constructed, lowered when it is destroyed.
extern std::atomic<int32_t> LiveSocketCount;
