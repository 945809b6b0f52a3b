#pragma once
#include <string>
#include <string_view>

// The text in the gzip format, as a server would send it with "Content-Encoding: gzip".
std::string gzip(std::string_view text);
