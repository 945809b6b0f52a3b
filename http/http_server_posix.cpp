/*
 * Supplies the POSIX descriptor limit, taken from RLIMIT_NOFILE's soft value, and returns free
 * heap memory through malloc_trim.
 */
#include <malloc.h>
#include <sys/resource.h>

#include "http/http_server.h"

uint64_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void releaseFreeMemory() { malloc_trim(0); }
