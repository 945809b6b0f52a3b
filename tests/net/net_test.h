#pragma once
// Helpers shared by the networking tests.
#include <chrono>
#include <string>
#include <thread>

// Waits (1 ms polls, as the entry does) until every wSocket has been destroyed.
void waitForLiveSockets();

// The calling thread's name as debuggers see it, in UTF-8; empty when the system cannot tell.
std::string currentThreadName();
// How many threads of this process have a name that begins with prefix.
int countThreadsNamedLike(const std::string& prefix);
