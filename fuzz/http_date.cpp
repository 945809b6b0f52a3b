// HTTP-dates as a response's "Last-Modified" brings them: whatever parses must format back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_date.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = fromAnsi(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto time = parseHttpDate(text);
  if (time && formatHttpDate(*time) != text) std::abort();
  return 0;
}
