/*
 * Maps HTTP status codes to the program's CamelCase names through a compile-time table sorted by
 * code and searched by binary search. A code missing from the table, such as 418, comes back as
 * "None".
 */
#include "http/status.h"

#include <algorithm>
#include <array>

namespace {

struct StatusRow {
  uint32_t code;
  std::u16string_view name;
};

// Ascending by code, so a lookup is a binary search.
constexpr std::array<StatusRow, 42> kStatusNames{{
    {100, u"Continue"},
    {101, u"SwitchingProtocols"},
    {200, u"OK"},
    {201, u"Created"},
    {202, u"Accepted"},
    {203, u"NonAuthoritativeInformation"},
    {204, u"NoContent"},
    {205, u"ResetContent"},
    {206, u"PartialContent"},
    {300, u"MultipleChoices"},
    {301, u"MovedPermanently"},
    {302, u"Found"},
    {303, u"SeeOther"},
    {304, u"NotModified"},
    {305, u"UseProxy"},
    {306, u"Unused"},
    {307, u"TemporaryRedirect"},
    {400, u"BadRequest"},
    {401, u"Unauthorized"},
    {402, u"PaymentRequired"},
    {403, u"Forbidden"},
    {404, u"NotFound"},
    {405, u"MethodNotAllowed"},
    {406, u"NotAcceptable"},
    {407, u"ProxyAuthenticationRequired"},
    {408, u"RequestTimeout"},
    {409, u"Conflict"},
    {410, u"Gone"},
    {411, u"LengthRequired"},
    {412, u"PreconditionFailed"},
    {413, u"RequestEntityTooLarge"},
    {414, u"RequestUriTooLong"},
    {415, u"UnsupportedMediaType"},
    {416, u"RequestedRangeNotSatisfiable"},
    {417, u"ExpectationFailed"},
    {426, u"UpgradeRequired"},
    {500, u"InternalServerError"},
    {501, u"NotImplemented"},
    {502, u"BadGateway"},
    {503, u"ServiceUnavailable"},
    {504, u"GatewayTimeout"},
    {505, u"HttpVersionNotSupported"},
}};

// Fails the build if a row is added out of order, since lower_bound on an unsorted table could
// miss a code that is present.
static_assert(std::is_sorted(kStatusNames.begin(), kStatusNames.end(),
                             [](const StatusRow& a, const StatusRow& b) { return a.code < b.code; }));

}  // namespace

std::u16string_view statusName(uint32_t code) {
  // Finds the first row whose code is not below the one wanted: for 404 that is the NotFound row,
  // for 418 the 426 row.
  const auto row = std::lower_bound(kStatusNames.begin(), kStatusNames.end(), code,
                                    [](const StatusRow& row, uint32_t wanted) { return row.code < wanted; });
  // Running past the end (any code above 505), or landing on a larger code, means the code is
  // unknown.
  if (row == kStatusNames.end() || row->code != code) return u"None";
  return row->name;
}
