#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "crash/crash.h"
#include "net/address.h"
#include "net/net_system.h"
#include "support/errors.h"
#include "support/text.h"

namespace {

// The resolver's codes as Winsock numbers them.
int32_t resolverError(int status) {
  switch (status) {
    case 0: return 0;
    case EAI_NONAME: return 11001;  // WSAHOST_NOT_FOUND
    case EAI_AGAIN: return 11002;   // WSATRY_AGAIN
    case EAI_FAIL: return 11003;    // WSANO_RECOVERY
    case EAI_NODATA: return 11004;  // WSANO_DATA
    case EAI_MEMORY: return 8;      // WSA_NOT_ENOUGH_MEMORY
    case EAI_FAMILY: return 10047;  // WSAEAFNOSUPPORT
    case EAI_SOCKTYPE: return 10044;  // WSAESOCKTNOSUPPORT
    case EAI_SERVICE: return 10109;   // WSATYPE_NOT_FOUND
    case EAI_BADFLAGS: return 10022;  // WSAEINVAL
    case EAI_SYSTEM: return static_cast<int32_t>(win32FromErrno(errno));
    default: return 11003;
  }
}

void resolveOnHelper(wResolveContext* context) {
  prepareThreadForCrashes();
  // One entry per address: without a socket type the resolver repeats each for every type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  context->error = static_cast<uint32_t>(resolverError(getaddrinfo(toUtf8(context->host).c_str(), nullptr, &hints, &results)));
  context->results = results;
  try {
    postCompletion(completeResolution, context);
  } catch (uint32_t) {
    // The port is gone: complete here, as the system's own threads do on Windows.
    completeResolution(context);
  }
}

}  // namespace

int32_t systemResolve(wResolveContext* context) {
  try {
    std::thread(resolveOnHelper, context).detach();
  } catch (const std::system_error& failure) {
    return static_cast<int32_t>(win32FromErrno(failure.code().value()));
  }
  return static_cast<int32_t>(kErrorIoPending);
}

void systemForEachResult(void* results,
                         const std::function<void(uint16_t family, const void* address, uint64_t length)>& visit) {
  for (auto* entry = static_cast<addrinfo*>(results); entry != nullptr; entry = entry->ai_next) {
    const uint16_t family = entry->ai_family == AF_INET6 ? kFamilyIPv6 : static_cast<uint16_t>(entry->ai_family);
    visit(family, entry->ai_addr, entry->ai_addrlen);
  }
}

void systemFreeResults(void* results) {
  if (results != nullptr) freeaddrinfo(static_cast<addrinfo*>(results));
}
