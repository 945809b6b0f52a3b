/*
 * Runs host-name resolution through the completion engine and turns the system's result list into
 * a wDns. resolveAsync hands a heap wResolveContext to the platform resolver. Whether the resolver
 * finishes later or fails at once, completeResolution runs for that context: it keeps entries of
 * the context's family, shuffles them, frees the system list, calls the callback and deletes the
 * context. query blocks on an event until the callback has run.
 */
#include "net/dns.h"

#include <cstring>

#include "net/net_system.h"
#include "support/completion_port.h"
#include "support/errors.h"
#include "support/event.h"
#include "support/random.h"

void completeResolution(wIoContext* header) {
  auto* context = static_cast<wResolveContext*>(header);
  wDns result;
  result.error = static_cast<int32_t>(context->error);
  if (result.error == 0) {
    systemForEachResult(context->results, [&](uint16_t family, const void* address, uint64_t length) {
      if (context->family != 0 && family != context->family) return;
      // An entry larger than the storage type is skipped rather than copied past its end.
      if (length > sizeof(wSockaddrStorage)) return;
      wSockaddrStorage entry;
      std::memcpy(&entry, address, length);
      entry.family = family;
      result.addresses.push_back(entry);
    });
  }
  // Callers take the first address, so a random order spreads them over all of a name's addresses.
  shuffleItems(result.addresses);
  systemFreeResults(context->results);
  context->callback(result);
  delete context;
}

void resolveAsync(std::u16string_view host, std::function<void(wDns&)> callback) {
  auto* context = new wResolveContext;
  context->callback = std::move(callback);
  context->host = host;
  const int32_t status = systemResolve(context);
  // When the result is pending, the resolver now drives the context, and completeResolution
  // deletes it later.
  if (status == static_cast<int32_t>(kErrorIoPending)) return;
  context->error = static_cast<uint32_t>(status);
  // An immediate result still completes through the port, so the callback never runs on the
  // caller's thread.
  postCompletion(completeResolution, context);
}

wDns wDns::query(std::u16string_view host, uint16_t) {
  wDns result;
  wEvent resolved;
  // Capturing locals by reference holds only because the wait below does not return before the
  // callback has run.
  resolveAsync(host, [&](wDns& delivered) {
    result.addresses = std::move(delivered.addresses);
    result.error = delivered.error;
    resolved.set();
  });
  resolved.wait();
  return result;
}
