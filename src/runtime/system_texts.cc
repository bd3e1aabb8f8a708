/*
 * Turns the command tail and the clock into the texts the program sees. No state is kept between
 * calls: time_text and date_text each read the clock for themselves, so a pair of calls around
 * midnight can belong to different days.
 */
#include "runtime/system_texts.h"

#include <algorithm>
#include <cstdio>

#include "dos/dos_names.h"
#include "runtime/dos_access.h"

namespace runtime {

std::string command_text_of(std::string_view tail) {
  constexpr size_t tail_area = 127;  // the bytes after the program name, CR included
  // Cut before the blanks are skipped, so leading blanks use up room: 10 blanks and 130 letters
  // leave 117 letters.
  tail = tail.substr(0, tail_area);
  size_t start = tail.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  std::string text;
  for (char c : tail.substr(start)) {
    if (c == '\r' || c == '\0' || text.size() == tail_area - 1) break;
    text += dos::upper_ascii(c);
  }
  return text;
}


std::string command_text(Runtime& rt) { return command_text_of(dos_of(rt).command_tail()); }

namespace {

// 0 to 99 as two decimal digits.
std::string two_digits(int value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

std::string time_text(Runtime& rt) {
  dos::DateTime now = dos_of(rt).now();
  int hour = now.hour;
  int minute = now.minute;
  int second = now.second;
  // Half a second rounds up and carries: 09:59:59.50 gives 10:00:00, while 09:59:59.49 stays
  // 09:59:59.
  if (now.hundredths >= 50 && ++second == 60) {
    second = 0;
    if (++minute == 60) {
      minute = 0;
      ++hour;  // not wrapped: 23:59:59.50 reads 24:00:00
    }
  }
  return two_digits(hour) + ":" + two_digits(minute) + ":" + two_digits(second);
}

std::string date_text(Runtime& rt) {
  dos::DateTime now = dos_of(rt).now();
  std::string year;
  if (now.year >= 1900 && now.year <= 2099) {
    year = (now.year < 2000 ? "19" : "20") + two_digits(now.year % 100);
  } else {
    char digits[16];  // past the DOS range the year is written as its own four digits
    // The clamp holds the text to four digits: a year of 12000 is written 9999.
    std::snprintf(digits, sizeof digits, "%04d", std::clamp(now.year, 0, 9999));
    year = digits;
  }
  return two_digits(now.month) + "-" + two_digits(now.day) + "-" + year;
}

}  // namespace runtime
