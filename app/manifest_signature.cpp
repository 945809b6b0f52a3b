/*
 * Verifies manifests against minisign keys and keeps the newest accepted signing time.
 * readSignatureSettings resets the global SignatureSettings from the program's argument, so it has
 * to run before verifyManifest. verifyManifest fetches the signature file over HTTP from the
 * manifest's domain, checks it with checkSignature against the configured keys, then checks the
 * trusted comment's timestamp against the value in "_state/accepted-manifest-timestamp" and
 * against maxAge. acceptTimestamp stores a timestamp in that same file as a decimal line, and
 * acceptedTimestamp reads it back.
 */
#include "app/manifest_signature.h"

#include <algorithm>
#include <ctime>

#include "app/update_request.h"
#include "http/http_client.h"
#include "http/status.h"
#include "json/json.h"
#include "support/atomic_file.h"
#include "support/files.h"
#include "support/logger.h"
#include "support/text.h"

// Shared by every function here; readSignatureSettings resets it and readPublicKeys and readMaxAge
// fill it.
wSignatureSettings SignatureSettings;

namespace {

// A timestamp is a handful of digits; anything longer is not our state file.
constexpr uint64_t kLongestStateFile = 64;

// The state file's number: decimal digits and a line break.
std::optional<uint64_t> decimalLine(std::string_view text) {
  // Only one trailing line break is dropped, so "123\n" reads as 123 and "123\n\n" is refused.
  if (text.ends_with('\n')) text.remove_suffix(1);
  // UINT64_MAX has 20 digits, so a longer text cannot fit; an empty text is no number.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char digit : text) {
    // The value times 10 plus the digit fits only while the value is at most (UINT64_MAX - digit)
    // / 10: with the value 1844674407370955161, the digit 5 is taken and gives UINT64_MAX, while 6
    // is refused.
    if (digit < '0' || digit > '9' || value > (UINT64_MAX - static_cast<uint64_t>(digit - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  return value;
}

std::u16string keyIdsText(const std::vector<wMinisignPublicKey>& keys) {
  std::u16string text;
  // Gives an empty text when there are no keys, which the log line then shows as nothing.
  for (const wMinisignPublicKey& key : keys) text += (text.empty() ? u"" : u", ") + keyIdText(key.keyId);
  return text;
}

void readPublicKeys(const wJsonArray* array) {
  // A "publicKeys" that is not an array comes in as null, so no key is added, yet required stays
  // set.
  for (size_t i = 0; array && i < array->elements.size(); ++i) {
    // An element that is not a string is taken as empty text and goes through the same parse and
    // log as a bad key.
    const std::u16string text = array->elementOfType(i, wJsonType::String) ? array->stringAt(i) : u"";
    // An argument that was not percent-encoded turns a key's "+" into a space, which Base64 never holds.
    if (const auto key = parsePublicKey(toUtf8(replaceAll(trim(text), u" ", u"+")))) {
      SignatureSettings.keys.push_back(*key);
    } else {
      logFormat(u"Ignored an invalid public key. {}", text);
    }
  }
  // Logged even when no key was taken, so an empty list shows that every entry was refused.
  logFormat(u"publicKeys: {}", keyIdsText(SignatureSettings.keys));
}

void readMaxAge(const wJsonObject& argument) {
  const wJsonHandle value = argument.find(u"maxAge");
  if (!value) return;
  // A value that is not a number becomes -1 so that it fails the range check below.
  const double seconds = value->type == wJsonType::Number ? static_cast<const wJsonNumber&>(*value).value : -1;
  // Written as a negation so that NaN is refused as well; 1.8e19 is just under 2^64, which keeps
  // the cast defined, and fractions are truncated (90.7 gives 90).
  if (!(seconds >= 0 && seconds < 1.8e19)) {
    logFormat(u"Ignored an invalid maxAge. {}", value->toString(-1, u""));
    return;
  }
  SignatureSettings.maxAge = static_cast<uint64_t>(seconds);
  logFormat(u"maxAge: {}", *SignatureSettings.maxAge);
}

// Turns a failed check into the reason that verifyManifest logs; any other value falls to the
// malformed message.
std::u16string reasonOf(wSignatureCheck check, const wMinisignSignature& signature) {
  switch (check) {
    case wSignatureCheck::Legacy: return u"legacy signature, not prehashed";
    case wSignatureCheck::UnknownKey: return formatText(u"signed by an unknown key {}", keyIdText(signature.keyId));
    case wSignatureCheck::FileMismatch: return u"the signature does not match";
    case wSignatureCheck::CommentMismatch: return u"the trusted comment does not match its signature";
    default: return u"the signature file is malformed";
  }
}

// The signature served beside the manifest, or nothing when the server gave none.
std::optional<std::string> fetchSignature(const std::u16string& domain) {
  // Without a configured path, the manifest's own path and query get ".minisig" before the query.
  const std::u16string path = SignatureSettings.signaturePathAndQuery.empty()
                                   ? signaturePathFor(PathAndQuery)
                                   : SignatureSettings.signaturePathAndQuery;
  // The signature always comes from the same domain as the manifest, over plain HTTP.
  const std::u16string url = formatText(u"http://{}{}", domain, path);
  logFormat(u"Requesting... {}", url);
  wHttpClient client;
  client.userAgent = u"wHttpClient";
  client.request(url);
  logFormat(u"HTTP Response Status ({} {})", client.statusCode, statusName(client.statusCode));
  // Any status other than 200, redirects included, counts as no signature.
  if (client.statusCode != 200) return std::nullopt;
  return std::string(client.responseBody.begin(), client.responseBody.end());
}

// Why a verified signature's timestamp is refused, or empty when it is taken.
std::u16string timestampFault(const std::optional<uint64_t>& timestamp, uint64_t newest) {
  // A signature that verifies but whose trusted comment has no timestamp is still refused.
  if (!timestamp) return u"the trusted comment has no timestamp";
  // Only a strictly older timestamp is refused; an equal one passes, so the manifest last accepted
  // is taken again.
  if (*timestamp < newest) {
    return formatText(u"signed at {}, before the newest accepted manifest, signed at {}", *timestamp, newest);
  }
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  // A timestamp in the future gives an age of 0, so maxAge never refuses it.
  const uint64_t age = now > *timestamp ? now - *timestamp : 0;
  // Without maxAge there is no age limit; with maxAge 3600, a manifest signed 4000 seconds ago is
  // refused.
  if (SignatureSettings.maxAge && age > *SignatureSettings.maxAge) {
    return formatText(u"signed {} seconds ago, more than maxAge", age);
  }
  return {};
}

}  // namespace

void readSignatureSettings(const wJsonObject& argument) {
  // Reset first, so that an argument without "publicKeys" leaves required false and keeps no
  // settings from a previous call.
  SignatureSettings = {};
  const wJsonHandle keys = argument.find(u"publicKeys");
  if (!keys) return;
  // Set before the keys are read, so a "publicKeys" whose entries all fail still requires a
  // signature.
  SignatureSettings.required = true;
  readPublicKeys(keys->type == wJsonType::Array ? static_cast<const wJsonArray*>(keys.get()) : nullptr);
  SignatureSettings.signaturePathAndQuery = argument.getString(u"signaturePathAndQuery");
  if (!SignatureSettings.signaturePathAndQuery.empty()) {
    logFormat(u"signaturePathAndQuery: {}", SignatureSettings.signaturePathAndQuery);
  }
  readMaxAge(argument);
}

std::u16string signaturePathFor(std::u16string_view pathAndQuery) {
  // find gives npos when there is no query, and min turns that into the end: "/m.json?v=2" becomes
  // "/m.json.minisig?v=2".
  const size_t query = std::min(pathAndQuery.find(u'?'), pathAndQuery.size());
  return std::u16string(pathAndQuery.substr(0, query)) + u".minisig" + std::u16string(pathAndQuery.substr(query));
}

std::optional<wVerifiedManifest> verifyManifest(const std::u16string& domain, const std::u16string& url,
                                       std::span<const uint8_t> manifest) {
  // Logs the reason and returns nothing, which converts to an empty optional of wVerifiedManifest.
  const auto refuse = [&url](std::u16string_view reason) {
    logFormat(u"Refused the manifest ({}). {}", reason, url);
    return std::nullopt;
  };
  const std::optional<std::string> signatureFile = fetchSignature(domain);
  if (!signatureFile) return refuse(u"no signature");
  wMinisignSignature signature;
  // The signature has to verify before its trusted comment is read for a timestamp.
  const wSignatureCheck check = checkSignature(manifest, *signatureFile, SignatureSettings.keys, signature);
  if (check != wSignatureCheck::Valid) return refuse(reasonOf(check, signature));
  const std::optional<uint64_t> timestamp = trustedTimestamp(signature.trustedComment);
  // Read from the state file on each call, so a timestamp stored by acceptTimestamp counts at
  // once.
  const uint64_t newest = acceptedTimestamp();
  if (const std::u16string fault = timestampFault(timestamp, newest); !fault.empty()) return refuse(fault);
  logFormat(u"Verified the signature of key {}. {}", keyIdText(signature.keyId),
            replaceAll(fromUtf8(signature.trustedComment), u"\t", u" "));
  // The timestamp is present here, since timestampFault refuses a missing one; newer is false when
  // it only equals the stored one.
  return wVerifiedManifest{*timestamp, *timestamp > newest};
}

std::u16string acceptedTimestampPath() {
  return joinPath(joinPath(ModuleDirectory, u"_state"), u"accepted-manifest-timestamp");
}

uint64_t acceptedTimestamp() {
  const std::u16string path = acceptedTimestampPath();
  // With no state file the newest is 0, so any timestamp passes the ordering check.
  const std::optional<uint64_t> size = fileSizeOf(path);
  if (!size) return 0;
  // At most 64 bytes are read; since decimalLine refuses more than 21 bytes (20 digits and a line
  // break), a longer file reads as unreadable.
  std::string bytes(std::min(*size, kLongestStateFile), '\0');
  wFile file;
  // A failed open or a short read both count as unreadable.
  const bool read = file.open(path, true, false, true, false, false, kOpenExisting, 0) == 0 &&
                    file.transfer(kTransferRead, 0, bytes.data(), static_cast<uint32_t>(bytes.size())).transferred ==
                        bytes.size();
  const std::optional<uint64_t> timestamp = read ? decimalLine(bytes) : std::nullopt;
  // An unreadable file is logged and then treated like a missing one, as 0.
  if (!timestamp) logFormat(u"Ignored an unreadable state file. {}", path);
  return timestamp.value_or(0);
}

void acceptTimestamp(uint64_t timestamp) {
  const std::u16string path = acceptedTimestampPath();
  // "_state" is created first, since the atomic write needs the folder to exist.
  uint32_t error = createDirectories(joinPath(ModuleDirectory, u"_state"));
  // Written as digits and a line break, which is the form decimalLine accepts.
  if (error == 0) error = writeFileAtomically(path, std::to_string(timestamp) + "\n");
  // A failure is only logged; the next run then reads the older value, or 0.
  if (error != 0) logFormat(u"Failed to write. {} (0x{:08X})", path, error);
}
