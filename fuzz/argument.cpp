// The updater's command-line argument as it is decoded: the UTF-8 command line, percent-decoding, then
// the JSON object and the settings read from it (without the manifest request that follows).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string argument = fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::u16string decoded = percentDecode(argument);
  const auto settings = parseObject(decoded);
  if (!settings) return 0;
  if (const auto domains = settings->getArray(u"domains")) {
    for (size_t i = 0; i < domains->elements.size(); ++i) {
      if (domains->elementOfType(i, wJsonType::String)) (void)domains->stringAt(i);
    }
  }
  (void)settings->getString(u"pathAndQuery");
  (void)settings->getString(u"arg");
  return 0;
}
