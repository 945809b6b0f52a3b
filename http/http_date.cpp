/*
 * Converts between file times (counts of 100-nanosecond ticks since 1 January 1601) and the fixed
 * HTTP-date text. formatHttpDate splits the ticks into whole days and seconds of the day, turns
 * the days into a calendar date through civilFromDays, and writes weekday, date and clock.
 * parseHttpDate checks the six space-separated fields and their ranges, rebuilds the ticks through
 * daysFromCivil, then formats them again and accepts the text only when it matches exactly.
 */
#include "http/http_date.h"

#include <array>
#include <cstdint>

#include "support/format.h"
#include "support/text.h"

namespace {

constexpr std::array<std::u16string_view, 7> kWeekdays{u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
constexpr std::array<std::u16string_view, 12> kMonths{u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                      u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Days from 1 January 1601 (the file-time epoch) to 1 January 1970.
constexpr int64_t kDaysFrom1601To1970 = 134'774;
// The supported years: file times start in 1601, and the form has a four-digit year.
constexpr int64_t kFirstYear = 1601;
constexpr int64_t kLastYear = 9999;

struct CivilDate {
  int64_t year;
  int64_t month;  // 1-12
  int64_t day;    // 1-31
};

// Days since 1 January 1970 of a proleptic Gregorian date (leap years: by 4, not by 100 unless by 400).
int64_t daysFromCivil(CivilDate date) {
  // Years are counted from 1 March, so a leap day ends its year; January and February belong to
  // the year before. For 1 January 1970: year 1969, dayOfYear 306, dayOfEra 135080, and 4 × 146097
  // + 135080 − 719468 gives 0.
  const int64_t year = date.month <= 2 ? date.year - 1 : date.year;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (date.month + (date.month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;
}

CivilDate civilFromDays(int64_t days) {
  // The shift puts day 0 on 1 March of year 0, the start of a 400-year era of 146097 days.
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t dayOfEra = days - era * 146'097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  // shiftedMonth 0 is March; 10 and 11 are January and February, which is why those months add one
  // to the year below.
  const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, dayOfYear - (153 * shiftedMonth + 2) / 5 + 1};
}

template <size_t N>
std::optional<int64_t> indexOf(const std::array<std::u16string_view, N>& names, std::u16string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::u16string formatHttpDate(wFileTime time) {
  // Ticks below a whole second are dropped.
  const int64_t seconds = static_cast<int64_t>(time / kTicksPerSecond);
  const int64_t daysSince1601 = seconds / kSecondsPerDay;
  const int64_t secondOfDay = seconds % kSecondsPerDay;
  const CivilDate date = civilFromDays(daysSince1601 - kDaysFrom1601To1970);
  // 1 January 1601 was a Monday.
  const auto weekday = kWeekdays[(daysSince1601 + 1) % 7];
  return formatText(u"{}, {:02} {} {} {:02}:{:02}:{:02} GMT", weekday, date.day, kMonths[date.month - 1], date.year,
                    secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
}

std::optional<wFileTime> parseHttpDate(std::u16string_view text) {
  const auto parts = split(text, u" ", false, false);
  if (parts.size() != 6 || parts[5] != u"GMT" || !parts[0].ends_with(u',')) return std::nullopt;
  if (!indexOf(kWeekdays, parts[0].substr(0, parts[0].size() - 1))) return std::nullopt;
  const auto month = indexOf(kMonths, parts[2]);
  const auto clock = split(parts[4], u":", false, false);
  if (!month || clock.size() != 3) return std::nullopt;

  // The month index is 0-based, so 1 is added for CivilDate.
  const CivilDate date{parseInteger(parts[3]), *month + 1, parseInteger(parts[1])};
  const int64_t hour = parseInteger(clock[0]);
  const int64_t minute = parseInteger(clock[1]);
  const int64_t second = parseInteger(clock[2]);
  // The day is only held to 1–31 here; a day past the end of its month is caught by the round trip
  // below.
  if (date.year < kFirstYear || date.year > kLastYear || date.day < 1 || date.day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil(date) + kDaysFrom1601To1970;
  // days already counts from 1601, so the product is a file time directly.
  const auto time =
      static_cast<wFileTime>(((days * 24 + hour) * 60 + minute) * 60 + second) * static_cast<wFileTime>(kTicksPerSecond);
  // Writing the date back catches what the field checks let through: a wrong weekday, 30 February,
  // missing leading zeros, signs or trailing characters in the numbers.
  if (formatHttpDate(time) != text) return std::nullopt;
  return time;
}
