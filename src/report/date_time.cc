/*
 * Checks, converts, reads and writes calendar dates and moments. Text from the command line
 * becomes a Date only after is_valid has passed it, and differences between dates and weekdays are
 * worked out on day numbers, so month lengths and leap years stay inside the two conversions. The
 * integer keys hold the decimal fields side by side and are taken apart by division.
 */
#include "report/date_time.h"

#include <array>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace report {

namespace {

constexpr int months_per_year = 12;
constexpr int largest_year = 9999;

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr std::array<int, months_per_year> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The digits of text as a number, or -1 when text holds anything else.
int digits_value(std::string_view text) {
  if (text.empty()) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

bool is_valid(const Date& date) {
  return date.year >= 0 && date.year <= largest_year && date.month >= 1 &&
         date.month <= months_per_year && date.day >= 1 &&
         date.day <= days_in_month(date.year, date.month);
}

// Howard Hinnant's days_from_civil and civil_from_days, for the proleptic Gregorian calendar.
int64_t day_number(const Date& date) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // year, where it shifts no other day.
  int64_t year = date.year - (date.month <= 2 ? 1 : 0);
  // Division in C++ rounds towards zero, so a negative year is first lowered by 399 to round down:
  // year -1 gives era -1, not 0.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  // Months count from March as 0, and (153 * m + 2) / 5 is the number of days before month m. For
  // 2000-03-01 the day of the year is 0 and the era 5, so the result is 5 * 146097 - 719468 =
  // 11017.
  int64_t day_of_year = (153 * (date.month + (date.month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

Date date_of_day_number(int64_t number) {
  number += 719468;
  int64_t era = (number >= 0 ? number : number - 146096) / 146097;
  int64_t day_of_era = number - era * 146097;
  // The corrections take out the leap days before the division by 365, so that the last day of a
  // leap year does not fall into the next year.
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // The inverse of the month formula above. Day 306 gives (1530 + 2) / 153 = 10, which is January,
  // and the next line makes it day 306 - 306 + 1 = 1.
  int64_t month_index = (5 * day_of_year + 2) / 153;
  int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  int year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

int weekday(const Date& date) {
  // 1970-01-01 was a Thursday (3, counting from Monday).
  int64_t number = day_number(date) + 3;
  // The remainder of a negative number is negative in C++, hence the second step: 1969-12-28 is
  // day -4, so number is -1 and the result 6, a Sunday.
  return static_cast<int>(((number % days_per_week) + days_per_week) % days_per_week);
}

std::string_view weekday_name(int weekday) {
  constexpr std::array<std::string_view, days_per_week> names{
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  // The index is not checked: weekday must be 0 to 6, as weekday() returns it.
  return names[weekday];
}

std::optional<Date> parse_date_argument(std::string_view text) {
  constexpr size_t date_length = 10;
  if (text.size() != date_length) return std::nullopt;
  Date date;
  // The fixed length tested above makes these positions readable. A field with anything but digits
  // becomes -1, which is_valid then refuses, so the fields need no tests of their own.
  if (text[2] == '-' && text[5] == '-') {
    date = {digits_value(text.substr(6, 4)), digits_value(text.substr(0, 2)),
            digits_value(text.substr(3, 2))};
  } else if (text[4] == '-' && text[7] == '-') {
    date = {digits_value(text.substr(0, 4)), digits_value(text.substr(5, 2)),
            digits_value(text.substr(8, 2))};
  } else {
    return std::nullopt;
  }
  if (!is_valid(date)) return std::nullopt;
  return date;
}

// Formats compiled in: a table may have two moments for each of 100,000 callers.
std::string log_text(const Date& date) {
  return fmt::format(FMT_COMPILE("{:02}-{:02}-{:04}"), date.month, date.day, date.year);
}

std::string iso_text(const Date& date) {
  return fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}"), date.year, date.month, date.day);
}

Moment Moment::from_key(int64_t key) {
  Moment moment;
  // The key 20200314235950 splits into the date 20200314 and 23, 59 and 50. The date part of a
  // four-digit year fits in 32 bits.
  moment.date = Date::from_key(static_cast<int32_t>(key / 1000000));
  moment.hour = static_cast<int>(key / 10000 % 100);
  moment.minute = static_cast<int>(key / 100 % 100);
  moment.second = static_cast<int>(key % 100);
  return moment;
}

std::string log_text(const Moment& moment) {
  const Date& date = moment.date;
  return fmt::format(FMT_COMPILE("{:02}-{:02}-{:04} {:02}:{:02}:{:02}"), date.month, date.day, date.year, moment.hour,
                     moment.minute, moment.second);
}

std::string iso_text(const Moment& moment) {
  const Date& date = moment.date;
  return fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}"), date.year, date.month, date.day, moment.hour,
                     moment.minute, moment.second);
}

}  // namespace report
