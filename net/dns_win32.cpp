/*
 * Windows resolver backend. GetAddrInfoExW is started with the context's overlapped header and a
 * completion routine, so the system calls resolved on a thread of its own. resolved records the
 * error and runs completeResolution directly rather than through the port. The result list is
 * walked through ai_next and freed with FreeAddrInfoExW.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/net_system.h"
#include "support/wide.h"

static void CALLBACK resolved(DWORD error, DWORD, LPWSAOVERLAPPED overlapped) {
  // The context derives from the engine header, so the overlapped pointer is cast back through
  // wOverlapped to reach it.
  auto* context = static_cast<wResolveContext*>(reinterpret_cast<wOverlapped*>(overlapped));
  context->error = error;
  completeResolution(context);
}

int32_t systemResolve(wResolveContext* context) {
  auto* overlapped = reinterpret_cast<OVERLAPPED*>(static_cast<wOverlapped*>(context));
  // Any code other than pending is returned to resolveAsync, which posts completeResolution
  // itself.
  return GetAddrInfoExW(wide(context->host), nullptr, NS_DNS, nullptr, nullptr,
                        reinterpret_cast<ADDRINFOEXW**>(&context->results), nullptr, overlapped,
                        reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(resolved), nullptr);
}

void systemForEachResult(void* results,
                         const std::function<void(uint16_t family, const void* address, uint64_t length)>& visit) {
  // mingw-w64 declares ai_next with a misspelt tag, hence the cast.
  for (auto* entry = static_cast<ADDRINFOEXW*>(results); entry != nullptr;
       entry = reinterpret_cast<ADDRINFOEXW*>(entry->ai_next)) {
    visit(static_cast<uint16_t>(entry->ai_family), entry->ai_addr, entry->ai_addrlen);
  }
}

void systemFreeResults(void* results) {
  if (results != nullptr) FreeAddrInfoExW(static_cast<ADDRINFOEXW*>(results));
}
