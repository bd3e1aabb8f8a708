// Calendar dates and times of day as the log writes them (mm-dd-yyyy, hh:mm:ss) and as
// other programs read them (ISO 8601).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace report {

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  // yyyymmdd: sorts as the dates do.
  int32_t key() const { return year * 10000 + month * 100 + day; }
  static Date from_key(int32_t key) { return {key / 10000, key / 100 % 100, key % 100}; }
  friend bool operator==(const Date&, const Date&) = default;
};

constexpr int days_per_week = 7;
constexpr int hours_per_day = 24;

bool is_valid(const Date& date);
// Days since 1970-01-01 (negative before it), and back.
int64_t day_number(const Date& date);
Date date_of_day_number(int64_t day_number);
// 0 for Monday to 6 for Sunday.
int weekday(const Date& date);
std::string_view weekday_name(int weekday);

// "mm-dd-yyyy" or "yyyy-mm-dd" (for --since and --until), a valid date or nothing.
std::optional<Date> parse_date_argument(std::string_view text);

std::string log_text(const Date& date);  // mm-dd-yyyy
std::string iso_text(const Date& date);  // yyyy-mm-dd

// An entry's moment: the date and the time as written; 24:00:00 stays on the day it ends.
struct Moment {
  Date date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // yyyymmddhhmmss: sorts as the moments do, 24:00:00 after 23:59:59 of its day.
  int64_t key() const {
    return int64_t{date.key()} * 1000000 + hour * 10000 + minute * 100 + second;
  }
  static Moment from_key(int64_t key);
};

std::string log_text(const Moment& moment);  // mm-dd-yyyy hh:mm:ss
std::string iso_text(const Moment& moment);  // yyyy-mm-ddThh:mm:ss

}  // namespace report
