/*
 * Holds the run's settings, taken from the command-line JSON argument, and fetches the manifest
 * with them. runArgument parses the argument, fills DomainList, PathAndQuery and ExtraArgument,
 * loads the signature settings and then calls get. get hands requestManifest to
 * DomainList.forEachFrom, which asks the domains in turn. requestManifest fetches over plain HTTP,
 * verifies the raw body when signatures are required, parses it and passes the result to compare.
 * The globals are written by runArgument and read by the later steps, so the settings must be
 * filled before get runs.
 */
#include "app/update_request.h"

#include <memory>
#include <vector>

#include "app/manifest_signature.h"
#include "app/update_plan.h"
#include "http/http_client.h"
#include "http/status.h"
#include "json/json.h"
#include "support/logger.h"
#include "support/text.h"

wRoundRobin DomainList;
std::u16string PathAndQuery;
std::u16string ExtraArgument;

namespace {

// The parser reads a zero-terminated text, so it gets its own copy.
std::shared_ptr<wJsonObject> parseDocument(std::u16string text) {
  const char16_t* cursor = text.c_str();
  return parseObject(cursor);
}

// The string elements of "domains", in array order; other elements are skipped.
std::vector<std::u16string> domainsOf(const wJsonObject& argument) {
  std::vector<std::u16string> domains;
  const auto array = argument.getArray(u"domains");
  if (!array) return domains;
  for (size_t i = 0; i < array->elements.size(); ++i) {
    if (array->elementOfType(i, wJsonType::String)) domains.push_back(array->stringAt(i));
  }
  return domains;
}

}  // namespace

void runArgument(std::u16string_view text) {
  const auto argument = parseDocument(std::u16string(text));
  if (!argument) {
    logLine(u"Failed to parse JSON string. (1)");
    return;
  }
  // domainsOf skips elements that are not strings, so a "domains" array with no strings leaves
  // DomainList empty and get returns without a request.
  DomainList = domainsOf(*argument);
  PathAndQuery = argument->getString(u"pathAndQuery");
  ExtraArgument = argument->getString(u"arg");
  logFormat(u"domains: {}", DomainList.text());
  logFormat(u"pathAndQuery: {}", PathAndQuery);
  logFormat(u"arg: {}", ExtraArgument);
  // This must come before get, because get and requestManifest read SignatureSettings.
  readSignatureSettings(*argument);
  get();
}

void get() {
  if (DomainList.empty() || PathAndQuery.empty()) return;
  // When signatures are required and no key is loaded, every manifest would fail verification, so
  // the run stops before it contacts any domain.
  if (SignatureSettings.required && SignatureSettings.keys.empty()) {
    logLine(u"Refused every manifest (no valid public key).");
    return;
  }
  DomainList.forEachFrom(requestManifest);
}

bool requestManifest(const std::u16string& domain) {
  const std::u16string url = formatText(u"http://{}{}", domain, PathAndQuery);
  logFormat(u"Requesting... {}", url);

  wHttpClient client;
  client.userAgent = u"wHttpClient";
  client.request(url);
  logFormat(u"HTTP Response Status ({} {})", client.statusCode, statusName(client.statusCode));
  // Any status other than 200 returns false, and the next domain is tried.
  if (client.statusCode != 200) return false;

  // A signed fleet checks the bytes as served, before the parser sees them.
  std::optional<wVerifiedManifest> verified;
  if (SignatureSettings.required) {
    verified = verifyManifest(domain, url, client.responseBody);
    if (!verified) return false;
  }

  const std::string_view body(reinterpret_cast<const char*>(client.responseBody.data()), client.responseBody.size());
  const auto manifest = parseDocument(fromUtf8(body));
  if (!manifest) {
    logLine(u"Failed to parse JSON string. (2)");
    return false;
  }
  // The timestamp is accepted only after the body parses, so a verified manifest that fails to
  // parse leaves the stored timestamp as it was.
  if (verified && verified->newer) acceptTimestamp(verified->timestamp);
  return compare(manifest);
}
