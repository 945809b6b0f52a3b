#include <windows.h>

#include "http/http_server.h"

// A Windows process has no descriptor limit short of its memory.
uint64_t descriptorLimit() { return UINT64_MAX; }

void releaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }
