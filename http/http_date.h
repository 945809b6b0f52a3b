#pragma once
// HTTP-dates ("Sun, 06 Nov 1994 08:49:37 GMT") to and from file times.
#include <optional>
#include <string>
#include <string_view>

#include "support/files.h"

std::u16string formatHttpDate(wFileTime time);
// Only the exact form that formatHttpDate writes is accepted: weekday, day, month, year and time
// must all agree with the calendar date they name.
std::optional<wFileTime> parseHttpDate(std::u16string_view text);
