// URL parsing on any text: locations of redirects and domains of the argument end up here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto url = parseUrl(text);
  if (url && url->host.empty()) std::abort();
  return 0;
}
